// One rotated pair of a running recording and the chunk file it becomes.
#pragma once

#include "result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace mirvo {

struct PendingRotation {
    std::int64_t index = 0;
    std::filesystem::path mic;         // mic-NNN.wav
    std::filesystem::path system;      // system-NNN.wav
    std::filesystem::path destination; // chunk-NNN.m4a
};

// "<prefix><index, at least three digits><suffix>": the one way every numbered file of a recording
// folder is named (mic-000.wav, system-1000.wav, chunk-042.m4a; a negative index keeps its sign).
std::string numberedFileName(const char* prefix, std::int64_t index, const char* suffix);

// The rotated pair of the index in the folder and the chunk file it becomes.
PendingRotation rotatedPair(const std::filesystem::path& folder, std::int64_t index);

// Rotates the running recording's current pair on the main thread (the capture session's
// rotateChunk through its main-thread hop). Empty when no recording runs; "Listen timed out."
// when the main thread does not run it within 15 s.
Result<std::optional<PendingRotation>> rotateRunningRecording();

} // namespace mirvo
