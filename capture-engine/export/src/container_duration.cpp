#include "ff_handles.hpp"
#include "library_log.hpp"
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
    const bool riff = std::fread(magic, 1, 4, file) == 4 &&
                      (std::memcmp(magic, "RIFF", 4) == 0 || std::memcmp(magic, "RF64", 4) == 0);
    std::fclose(file);
    return riff;
}

// The movie header's duration, as the MPEG-4 demuxer reads it while opening (no packet read).
std::optional<double> mpeg4Duration(const std::filesystem::path& path) {
    silenceLibraryLog();
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), av_find_input_format("mp4"), nullptr) < 0) {
        return std::nullopt;
    }
    const InputPtr input(raw);
    if (input->duration != AV_NOPTS_VALUE && input->duration > 0) {
        return double(input->duration) / AV_TIME_BASE;
    }
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* stream = input->streams[i];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO &&
            stream->duration != AV_NOPTS_VALUE) {
            return double(stream->duration) * av_q2d(stream->time_base);
        }
    }
    return std::nullopt;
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
    if (!seconds || !std::isfinite(*seconds)) {
        return std::nullopt;
    }
    return seconds;
}

} // namespace mirvo::audio
