#include "chunk_rotation.hpp"

#include "conversion_lock.hpp"
#include "json_text.hpp"

#include <nlohmann/json.hpp>

namespace mirvo::MirvoChunks {

Result<RotateChunkResult> convertRotation(const Result<std::optional<PendingRotation>>& rotation,
                                          const ChunkSettings& settings) {
    if (!rotation) {
        return rotation.error();
    }
    const std::optional<PendingRotation>& pending = rotation.value();
    if (!pending) {
        return RotateChunkResult{};
    }
    if (Result<void> reachable = checkChunkIndex(pending->index); !reachable) {
        return reachable.error();
    }
    const FolderConversionLock turn(pending->destination.parent_path());
    if (Result<void> converted =
            convertPair(pending->mic, pending->system, pending->destination, settings);
        !converted) {
        return converted.error();
    }
    // Pairs that an earlier rotation could not convert (the disk was full) are cut as soon as
    // there is room again, not only at the next prepare.
    (void)convertLeftoverPairs(pending->destination.parent_path(), settings);
    return RotateChunkResult{pending->index, true};
}

Result<RotateChunkResult> rotateAndConvert() {
    return convertRotation(rotateRunningRecording());
}

std::string rotateChunkResultJSON(const RotateChunkResult& result) {
    nlohmann::json json{{"index", nullptr}, {"ready", result.ready}};
    if (result.index) {
        json["index"] = *result.index;
    }
    return compactJson(json);
}

} // namespace mirvo::MirvoChunks
