/*
 * Names a recording folder's numbered files and builds one rotated pair's mic, system and chunk
 * paths, all sharing one index.
 */
#include "pending_rotation.hpp"

#include <cinttypes>
#include <cstdio>

namespace mirvo {

std::string numberedFileName(const char* prefix, std::int64_t index, const char* suffix) {
    char number[32];
    // Index 7 gives "007", 1000 gives "1000" and -5 gives "-05".
    std::snprintf(number, sizeof number, "%03" PRId64, index);
    return std::string(prefix) + number + suffix;
}

PendingRotation rotatedPair(const std::filesystem::path& folder, std::int64_t index) {
    return PendingRotation{index, folder / numberedFileName("mic-", index, ".wav"),
                           folder / numberedFileName("system-", index, ".wav"),
                           folder / numberedFileName("chunk-", index, ".m4a")};
}

} // namespace mirvo
