/*
 * Streams one WAV input into an export's mix. open reads the layout, seeks to the start frame and
 * sets up an FFmpeg resampler to planar float at the output rate and channel count, with its own
 * downmix matrix. addInto has refill read raw frames, widen 24-bit samples and push them through
 * convert into an audio FIFO until enough samples wait or the file has ended, then adds up to the
 * requested count into the caller's planes. converted_ and convertedPlanes_ are scratch shared by
 * convert and addInto.
 */
#include "wav_track.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mirvo::audio {
namespace {

// Frames read per refill step; also sizes raw_, widened_ and the FIFO's first capacity.
constexpr int kReadFrames = 8192;

AVSampleFormat inputFormat(const WavLayout& layout) {
    if (layout.isFloat) {
        return layout.bitsPerSample == 64 ? AV_SAMPLE_FMT_DBL : AV_SAMPLE_FMT_FLT;
    }
    switch (layout.bitsPerSample) {
    case 8:
        return AV_SAMPLE_FMT_U8;
    case 16:
        return AV_SAMPLE_FMT_S16;
    default:
        return AV_SAMPLE_FMT_S32; // 24-bit samples are widened to 32 bits first
    }
}

// The mix of every input channel into the output, as rows of output channels. The resampler's own
// matrix knows only the standard layouts of up to 8 channels, and it spreads mono at -3 dB and
// folds stereo at -3 dB per side; a chunk keeps every input at its own level instead, for any
// channel count a microphone has. Mono takes the mean of all channels. Stereo keeps the first two
// channels on their sides and shares the mean of the others between both.
std::vector<double> downmixMatrix(int inChannels, int outChannels) {
    // Rows sum to 1, so a tone equal on every channel keeps its level: with 6 inputs share is 0.2
    // and the left row takes channel 0 and channels 2 to 5 at 0.2 each; with 2 inputs share is 1
    // and each side copies its own channel.
    const auto in = std::size_t(inChannels);
    std::vector<double> matrix(std::size_t(outChannels) * in, 0.0);
    if (outChannels == 1) {
        std::fill(matrix.begin(), matrix.end(), 1.0 / inChannels);
    } else if (inChannels == 1) {
        std::fill(matrix.begin(), matrix.end(), 1.0);
    } else {
        const double share = 1.0 / (inChannels - 1);
        for (std::size_t side = 0; side < 2; ++side) {
            for (std::size_t c = 0; c < in; ++c) {
                matrix[side * in + c] = c == side ? share : c >= 2 ? share : 0.0;
            }
        }
    }
    return matrix;
}

ExportResult ffFailure(ExportStatus status, int code) {
    return ExportResult{status, errnoOf(code), ffErrorText(code)};
}

} // namespace

ExportResult WavTrack::open(const std::filesystem::path& path, std::int64_t startSample,
                            int outChannels, std::unique_ptr<WavTrack>& track) {
    const auto layout = readWavLayout(path);
    // A missing file gets ENOENT, so callers can tell it from a file that exists but is no usable
    // WAV.
    if (!layout) {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            return ExportResult{ExportStatus::notStarted, ENOENT, std::strerror(ENOENT)};
        }
        return ExportResult{ExportStatus::notStarted, 0, "Not a PCM WAV file."};
    }
    std::unique_ptr<WavTrack> made(new WavTrack());
    made->layout_ = *layout;
    made->outChannels_ = outChannels;
    made->file_.reset(std::fopen(path.c_str(), "rb"));
    if (!made->file_) {
        return ExportResult{ExportStatus::notStarted, errno, std::strerror(errno)};
    }
    // startSample counts at the output rate; the input frame follows from the two rates, e.g. 1.5
    // s into a 16 kHz file is frame 24000. A start past the end leaves framesLeft_ at 0 and skips
    // the seek.
    const std::int64_t startFrame = av_rescale(startSample, layout->sampleRate, kOutputSampleRate);
    made->framesLeft_ = std::max<std::int64_t>(0, layout->frames - startFrame);
    if (made->framesLeft_ > 0 &&
        fseeko(made->file_.get(), layout->dataOffset + startFrame * layout->blockAlign, SEEK_SET) !=
            0) {
        return ExportResult{ExportStatus::notStarted, errno, std::strerror(errno)};
    }

    AVChannelLayout inLayout{};
    AVChannelLayout outLayout{};
    av_channel_layout_default(&inLayout, layout->channels);
    av_channel_layout_default(&outLayout, outChannels);
    SwrContext* raw = nullptr;
    int rc = swr_alloc_set_opts2(&raw, &outLayout, AV_SAMPLE_FMT_FLTP, kOutputSampleRate, &inLayout,
                                 inputFormat(*layout), layout->sampleRate, 0, nullptr);
    // Owned before rc is checked, so an allocated context is freed on failure.
    made->resampler_.reset(raw);
    if (rc < 0) {
        return ffFailure(ExportStatus::notStarted, rc);
    }
    const std::vector<double> matrix = downmixMatrix(layout->channels, outChannels);
    // The matrix must be set between allocation and swr_init; its stride is the input channel
    // count.
    rc = swr_set_matrix(raw, matrix.data(), layout->channels);
    if (rc < 0) {
        return ffFailure(ExportStatus::notStarted, rc);
    }
    rc = swr_init(raw);
    if (rc < 0) {
        return ffFailure(ExportStatus::notStarted, rc);
    }
    made->fifo_.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, outChannels, kReadFrames * 2));
    if (!made->fifo_) {
        return ffFailure(ExportStatus::notStarted, AVERROR(ENOMEM));
    }
    // One read buffer of kReadFrames whole frames; widened_ holds the same frames as 32-bit
    // samples for 24-bit input.
    made->raw_.resize(std::size_t(kReadFrames) * std::size_t(layout->blockAlign));
    if (layout->bitsPerSample == 24) {
        made->widened_.resize(std::size_t(kReadFrames) * std::size_t(layout->channels));
    }
    made->converted_.resize(std::size_t(outChannels));
    made->convertedPlanes_.resize(std::size_t(outChannels));
    // track is set only on success; a failure leaves the caller's pointer as it was.
    track = std::move(made);
    return {};
}

ExportResult WavTrack::convert(const std::uint8_t* const* input, int frames) {
    // An upper bound on what these frames plus the resampler's buffered delay can yield; the
    // planes grow to it and never shrink.
    const int capacity = swr_get_out_samples(resampler_.get(), frames);
    if (capacity < 0) {
        return ffFailure(ExportStatus::failed, capacity);
    }
    for (int c = 0; c < outChannels_; ++c) {
        auto& plane = converted_[std::size_t(c)];
        if (plane.size() < std::size_t(capacity)) {
            plane.resize(std::size_t(capacity));
        }
        convertedPlanes_[std::size_t(c)] = plane.data();
    }
    auto* out = reinterpret_cast<std::uint8_t**>(convertedPlanes_.data());
    // A null input with 0 frames flushes the samples the resampler still holds.
    const int produced = swr_convert(resampler_.get(), out, capacity,
                                     const_cast<const std::uint8_t**>(input), frames);
    if (produced < 0) {
        return ffFailure(ExportStatus::failed, produced);
    }
    if (produced > 0) {
        const int written =
            av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(out), produced);
        // A short write means the FIFO could not grow, reported as out of memory when no error
        // code came back.
        if (written < produced) {
            return ffFailure(ExportStatus::failed, written < 0 ? written : AVERROR(ENOMEM));
        }
    }
    return {};
}

ExportResult WavTrack::refill(int wanted) {
    while (av_audio_fifo_size(fifo_.get()) < wanted && !drained_) {
        // Whole frames only, at most kReadFrames and never past the frames left, so a partial
        // frame at the end is never read.
        const auto frames = static_cast<int>(std::min<std::int64_t>(framesLeft_, kReadFrames));
        std::size_t got = 0;
        if (frames > 0) {
            got = std::fread(raw_.data(), std::size_t(layout_.blockAlign), std::size_t(frames),
                             file_.get());
            if (got == 0 && std::ferror(file_.get())) {
                return ExportResult{ExportStatus::failed, errno, std::strerror(errno)};
            }
        }
        if (got == 0) {
            // The input ended (or shrank under us): let the resampler give up its tail.
            drained_ = true;
            if (ExportResult flushed = convert(nullptr, 0); !flushed.ok()) {
                return flushed;
            }
            break;
        }
        framesLeft_ -= std::int64_t(got);
        const std::uint8_t* data = raw_.data();
        if (layout_.bitsPerSample == 24) {
            const std::size_t samples = got * std::size_t(layout_.channels);
            for (std::size_t i = 0; i < samples; ++i) {
                const std::uint8_t* p = raw_.data() + i * 3;
                // The 3 bytes go to the top of a 32-bit word, so the sign lands in place and full
                // scale matches S32: 0x7FFFFF becomes 0x7FFFFF00.
                widened_[i] = std::int32_t(std::uint32_t(p[0]) << 8 | std::uint32_t(p[1]) << 16 |
                                           std::uint32_t(p[2]) << 24);
            }
            data = reinterpret_cast<const std::uint8_t*>(widened_.data());
        }
        const std::uint8_t* planes[1] = {data};
        if (ExportResult converted = convert(planes, int(got)); !converted.ok()) {
            return converted;
        }
    }
    return {};
}

ExportResult WavTrack::addInto(float* const* planes, int count) {
    if (ExportResult filled = refill(count); !filled.ok()) {
        return filled;
    }
    // Near the end fewer than count samples may wait; the rest of the caller's planes is left
    // untouched.
    const int available = std::min(count, av_audio_fifo_size(fifo_.get()));
    if (available <= 0) {
        return {};
    }
    // The FIFO is read into the scratch planes and then summed, so several tracks can add into one
    // mix.
    for (int c = 0; c < outChannels_; ++c) {
        auto& plane = converted_[std::size_t(c)];
        if (plane.size() < std::size_t(available)) {
            plane.resize(std::size_t(available));
        }
        convertedPlanes_[std::size_t(c)] = plane.data();
    }
    const int read = av_audio_fifo_read(
        fifo_.get(), reinterpret_cast<void**>(convertedPlanes_.data()), available);
    if (read < 0) {
        return ffFailure(ExportStatus::failed, read);
    }
    for (int c = 0; c < outChannels_; ++c) {
        const float* from = convertedPlanes_[std::size_t(c)];
        float* to = planes[c];
        for (int i = 0; i < read; ++i) {
            to[i] += from[i];
        }
    }
    return {};
}

} // namespace mirvo::audio
