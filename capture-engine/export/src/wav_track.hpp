// One WAV input of an export: its samples from a start position, resampled to the output rate
// and channel count, handed out in blocks that are added into the mix.
#pragma once

#include "ff_handles.hpp"
#include "mirvo/audio_export.hpp"

#include <cstdio>
#include <memory>
#include <vector>

namespace mirvo::audio {

struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

// The errno behind an FFmpeg error code, or 0 when it is one of FFmpeg's own.
inline int errnoOf(int ffError) {
    return ffError < 0 && ffError > -4096 ? -ffError : 0;
}

class WavTrack {
public:
    // Opens path at the output position startSample (at kOutputSampleRate) for outChannels.
    static ExportResult open(const std::filesystem::path& path, std::int64_t startSample,
                             int outChannels, std::unique_ptr<WavTrack>& track);

    // Adds the next count samples into the planar mix; past the input's end it adds nothing.
    ExportResult addInto(float* const* planes, int count);

private:
    WavTrack() = default;
    ExportResult refill(int wanted);
    ExportResult convert(const std::uint8_t* const* input, int frames);

    FilePtr file_;
    WavLayout layout_;
    int outChannels_ = 0;
    std::int64_t framesLeft_ = 0;
    bool drained_ = false;
    SwrPtr resampler_;
    FifoPtr fifo_;
    std::vector<std::uint8_t> raw_;
    std::vector<std::int32_t> widened_; // 24-bit samples, widened for the resampler
    std::vector<std::vector<float>> converted_;
    std::vector<float*> convertedPlanes_;
};

} // namespace mirvo::audio
