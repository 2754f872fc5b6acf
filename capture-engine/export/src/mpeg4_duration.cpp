/*
 * Reports an MPEG-4 file's length in seconds by opening it with FFmpeg's mp4 demuxer and reading
 * header fields only, preferring the whole file's duration and falling back to the first audio
 * stream's.
 */
#include "backend.hpp"
#include "ff_handles.hpp"
#include "library_log.hpp"

namespace mirvo::audio {

// The movie header's duration, as the MPEG-4 demuxer reads it while opening (no packet read).
std::optional<double> readMpeg4Duration(const std::filesystem::path& path) {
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
            // Stream durations count in the stream's own time base: 96000 at 1/48000 gives 2.0 s.
            return double(stream->duration) * av_q2d(stream->time_base);
        }
    }
    return std::nullopt;
}

} // namespace mirvo::audio
