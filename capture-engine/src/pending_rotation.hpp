// One rotated pair of a running recording and the chunk file it becomes.
#pragma once

#include "result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace mirvo {

struct PendingRotation {
    std::int64_t index = 0;
    std::filesystem::path mic;         // mic-NNN.wav
    std::filesystem::path system;      // system-NNN.wav
    std::filesystem::path destination; // chunk-NNN.m4a
};

// Rotates the running recording's current pair on the main thread (the capture session's
// rotateChunk through its main-thread hop). Empty when no recording runs; "Listen timed out."
// when the main thread does not run it within 15 s.
Result<std::optional<PendingRotation>> rotateRunningRecording();

} // namespace mirvo
