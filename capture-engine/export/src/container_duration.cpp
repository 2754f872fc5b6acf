/*
 * Reads a file's duration from its header. Files starting with RIFF or RF64 go through
 * readWavLayout, and anything else goes through the MPEG-4 reader of whichever backend is linked.
 */
#include "backend.hpp"
#include "mirvo/audio_export.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace mirvo::audio {
namespace {

bool startsWithRiff(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    char magic[4] = {};
    // A file shorter than four bytes is not treated as WAV.
    const bool riff = std::fread(magic, 1, 4, file) == 4 &&
                      (std::memcmp(magic, "RIFF", 4) == 0 || std::memcmp(magic, "RF64", 4) == 0);
    std::fclose(file);
    return riff;
}

} // namespace

std::optional<double> containerDurationSeconds(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    if (startsWithRiff(path)) {
        const auto layout = readWavLayout(path);
        if (!layout) {
            return std::nullopt;
        }
        return layout->seconds();
    }
    const auto seconds = mpeg4Duration(path);
    // A non-finite duration counts as unreadable.
    if (!seconds || !std::isfinite(*seconds)) {
        return std::nullopt;
    }
    return seconds;
}

} // namespace mirvo::audio
