// A rotation of the running recording and the conversion of the pair it hands over.
#pragma once

#include "chunks.hpp"
#include "pending_rotation.hpp"
#include "result.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace mirvo::MirvoChunks {

struct RotateChunkResult {
    std::optional<std::int64_t> index; // empty when nothing was rotated
    bool ready = false;                // true when a pair was rotated and converted
};

// Converts what a rotation gave, then the pairs that earlier ones left: nothing rotated gives an
// empty result; a failed conversion leaves the pair in the folder for a later leftover pass.
Result<RotateChunkResult> convertRotation(const Result<std::optional<PendingRotation>>& rotation,
                                          const ChunkSettings& settings = {});

// Rotates the running recording on the main thread, then converts the pair on this thread.
Result<RotateChunkResult> rotateAndConvert();

// {"index":N or null,"ready":bool} as compact JSON.
std::string rotateChunkResultJSON(const RotateChunkResult& result);

} // namespace mirvo::MirvoChunks
