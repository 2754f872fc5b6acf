/*
 * Encodes the mixed WAV inputs of an ExportRequest to AAC-LC in an M4A file. runExport opens every
 * WavTrack and then the M4aWriter. It then fills one float-planar frame at a time: zeroed, summed
 * from each track, clamped to full scale and encoded. After the last frame it flushes the encoder
 * and finish writes the trailer. The Watch is checked between frames and, through the interrupt
 * callback, inside FFmpeg's I/O. Any failure ends with the destination removed.
 */
#include "backend.hpp"
#include "ff_handles.hpp"
#include "library_log.hpp"
#include "mirvo/audio_export.hpp"
#include "wav_track.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <cerrno>

namespace mirvo::audio {
namespace {

using Clock = std::chrono::steady_clock;

// What the interrupt callback and the encoding loop check: the time limit and the stop request.
struct Watch {
    Clock::time_point deadline;
    // Points into the caller's ExportRequest, which must outlive the Watch.
    const std::stop_token* stop = nullptr;

    // A stop request wins over an expired deadline when both hold.
    std::optional<ExportStatus> expired() const {
        if (stop->stop_requested()) {
            return ExportStatus::abandoned;
        }
        if (Clock::now() >= deadline) {
            return ExportStatus::timedOut;
        }
        return std::nullopt;
    }
};

// FFmpeg's I/O polls this with the Watch as opaque; a non-zero return makes the blocked call give
// up with AVERROR_EXIT.
int interruptRequested(void* opaque) {
    return static_cast<const Watch*>(opaque)->expired().has_value() ? 1 : 0;
}

ExportResult expiredResult(ExportStatus status) {
    return ExportResult{status, 0,
                        status == ExportStatus::timedOut ? "Time limit reached." : "Abandoned."};
}

class M4aWriter {
public:
    // Only a reference is kept, so the Watch must outlive the writer, as it does in encodeM4A.
    explicit M4aWriter(const Watch& watch) : watch_(watch) {}

    ExportResult open(const std::filesystem::path& destination, const EncoderSettings& settings) {
        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        if (codec == nullptr) {
            return ExportResult{ExportStatus::notStarted, 0, "No AAC encoder."};
        }
        encoder_.reset(avcodec_alloc_context3(codec));
        packet_.reset(av_packet_alloc());
        if (!encoder_ || !packet_) {
            return failure(ExportStatus::notStarted, AVERROR(ENOMEM));
        }
        AVFormatContext* raw = nullptr;
        // The "ipod" muxer writes the M4A flavour of MP4; the file itself is opened later by
        // avio_open2.
        int rc = avformat_alloc_output_context2(&raw, nullptr, "ipod", destination.c_str());
        if (rc < 0) {
            return failure(ExportStatus::notStarted, rc);
        }
        output_.reset(raw);
        output_->interrupt_callback =
            AVIOInterruptCB{interruptRequested, const_cast<Watch*>(&watch_)};

        encoder_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        encoder_->sample_rate = kOutputSampleRate;
        // Channel count 1 or 2 gives mono or stereo; runExport has already refused other counts.
        av_channel_layout_default(&encoder_->ch_layout, settings.channels);
        encoder_->bit_rate = settings.bitRate;
        encoder_->profile = FF_PROFILE_AAC_LOW;
        encoder_->time_base = AVRational{1, kOutputSampleRate};
        // MP4 keeps the codec setup in the stream header, so the encoder must emit it globally
        // rather than in-band.
        if (output_->oformat->flags & AVFMT_GLOBALHEADER) {
            encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        }
        rc = avcodec_open2(encoder_.get(), codec, nullptr);
        if (rc < 0) {
            return failure(ExportStatus::notStarted, rc);
        }
        stream_ = avformat_new_stream(output_.get(), nullptr);
        if (stream_ == nullptr) {
            return failure(ExportStatus::notStarted, AVERROR(ENOMEM));
        }
        stream_->time_base = encoder_->time_base;
        rc = avcodec_parameters_from_context(stream_->codecpar, encoder_.get());
        if (rc < 0) {
            return failure(ExportStatus::notStarted, rc);
        }
        rc = avio_open2(&output_->pb, destination.c_str(), AVIO_FLAG_WRITE,
                        &output_->interrupt_callback, nullptr);
        if (rc < 0) {
            return failure(ExportStatus::notStarted, rc);
        }
        AVDictionary* options = nullptr;
        // faststart makes the trailer rewrite the file with the index ahead of the audio.
        av_dict_set(&options, "movflags", "+faststart", 0);
        rc = avformat_write_header(output_.get(), &options);
        av_dict_free(&options);
        if (rc < 0) {
            return failure(ExportStatus::notStarted, rc);
        }
        return {};
    }

    int frameSize() const { return encoder_->frame_size; }
    const AVCodecContext& encoder() const { return *encoder_; }

    // Encodes one frame, or flushes the encoder when frame is null.
    ExportResult encode(const AVFrame* frame) {
        int rc = avcodec_send_frame(encoder_.get(), frame);
        if (rc < 0) {
            return failure(ExportStatus::failed, rc);
        }
        // One frame can yield zero or more packets; the loop drains them, ending on EAGAIN (more
        // input needed) or EOF (after a flush).
        while ((rc = avcodec_receive_packet(encoder_.get(), packet_.get())) >= 0) {
            // The muxer may change the stream's time base while writing the header, so packets in
            // encoder time are rescaled.
            av_packet_rescale_ts(packet_.get(), encoder_->time_base, stream_->time_base);
            packet_->stream_index = stream_->index;
            rc = av_interleaved_write_frame(output_.get(), packet_.get());
            if (rc < 0) {
                return failure(ExportStatus::failed, rc);
            }
        }
        if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) {
            return failure(ExportStatus::failed, rc);
        }
        return {};
    }

    // Writes the index (moving it in front of the audio) and closes the file, reporting a
    // failed flush such as a full disk.
    ExportResult finish() {
        int rc = av_write_trailer(output_.get());
        if (rc < 0) {
            return failure(ExportStatus::failed, rc);
        }
        // Closing pb here rather than in the deleter lets a failed final flush be reported;
        // avio_closep nulls pb, so OutputFree skips it.
        rc = avio_closep(&output_->pb);
        if (rc < 0) {
            return failure(ExportStatus::failed, rc);
        }
        return {};
    }

    // Frees the output whether or not finish ran, so the file is closed before encodeM4A may
    // remove it.
    void close() { output_.reset(); }

private:
    ExportResult failure(ExportStatus status, int code) const {
        // AVERROR_EXIT comes from the interrupt callback; if the Watch confirms expiry, the result
        // names the time-out or stop instead of a library error.
        if (code == AVERROR_EXIT) {
            if (const auto expired = watch_.expired()) {
                return expiredResult(*expired);
            }
        }
        return ExportResult{status, errnoOf(code), ffErrorText(code)};
    }

    const Watch& watch_;
    CodecContextPtr encoder_;
    PacketPtr packet_;
    OutputPtr output_;
    AVStream* stream_ = nullptr;
};

ExportResult runExport(const ExportRequest& request, const Watch& watch, M4aWriter& writer) {
    const int channels = request.encoder.channels;
    if (channels < 1 || channels > 2 || request.encoder.bitRate <= 0) {
        return ExportResult{ExportStatus::notStarted, 0, "Unsupported encoder settings."};
    }
    if (request.durationTicks <= 0 || request.startTicks < 0 || request.inputs.empty()) {
        return ExportResult{ExportStatus::notStarted, 0, "Nothing to export."};
    }
    // 48000 Hz over 600 ticks per second gives exactly 80 samples per tick; a start of 1.5 s is
    // 900 ticks, sample 72000.
    constexpr std::int64_t kSamplesPerTick = kOutputSampleRate / kTicksPerSecond;
    const std::int64_t startSample = request.startTicks * kSamplesPerTick;
    const std::int64_t totalSamples = request.durationTicks * kSamplesPerTick;

    std::vector<std::unique_ptr<WavTrack>> tracks(request.inputs.size());
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        // Inputs are opened before the output file is created.
        if (ExportResult opened =
                WavTrack::open(request.inputs[i], startSample, channels, tracks[i]);
            !opened.ok()) {
            return opened;
        }
    }
    if (ExportResult opened = writer.open(request.destination, request.encoder); !opened.ok()) {
        return opened;
    }

    const FramePtr frame(av_frame_alloc());
    if (!frame) {
        return ExportResult{ExportStatus::failed, ENOMEM, ffErrorText(AVERROR(ENOMEM))};
    }
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = kOutputSampleRate;
    frame->nb_samples = writer.frameSize();
    if (av_channel_layout_copy(&frame->ch_layout, &writer.encoder().ch_layout) < 0 ||
        av_frame_get_buffer(frame.get(), 0) < 0) {
        return ExportResult{ExportStatus::failed, ENOMEM, ffErrorText(AVERROR(ENOMEM))};
    }

    for (std::int64_t done = 0; done < totalSamples;) {
        if (const auto expired = watch.expired()) {
            return expiredResult(*expired);
        }
        // The last frame takes the remainder: 100000 samples at 1024 per frame make 97 full frames
        // and a final one of 672.
        const int count = int(std::min<std::int64_t>(writer.frameSize(), totalSamples - done));
        // The encoder may still reference the previous frame's buffers; if so, make_writable gives
        // fresh ones before they are overwritten.
        if (av_frame_make_writable(frame.get()) < 0) {
            return ExportResult{ExportStatus::failed, ENOMEM, ffErrorText(AVERROR(ENOMEM))};
        }
        frame->nb_samples = count;
        // pts counts samples from the range start, matching the 1/48000 time base.
        frame->pts = done;
        auto* planes = reinterpret_cast<float* const*>(frame->extended_data);
        for (int c = 0; c < channels; ++c) {
            // Planes start at silence so the tracks can add into them; where no track has audio
            // the output stays silent.
            std::fill_n(planes[c], count, 0.0f);
        }
        for (const auto& track : tracks) {
            if (ExportResult added = track->addInto(planes, count); !added.ok()) {
                return added;
            }
        }
        for (int c = 0; c < channels; ++c) {
            float* plane = planes[c];
            for (int i = 0; i < count; ++i) {
                plane[i] = std::clamp(plane[i], -1.0f, 1.0f);
            }
        }
        if (ExportResult encoded = writer.encode(frame.get()); !encoded.ok()) {
            return encoded;
        }
        done += count;
    }
    if (ExportResult flushed = writer.encode(nullptr); !flushed.ok()) {
        return flushed;
    }
    return writer.finish();
}

} // namespace

ExportResult encodeM4A(const ExportRequest& request) {
    silenceLibraryLog();
    const Watch watch{Clock::now() + request.timeLimit, &request.stop};
    ExportResult result;
    {
        M4aWriter writer(watch);
        result = runExport(request, watch, writer);
        // The output is closed before removal, so the file is no longer held open when it is
        // deleted.
        writer.close();
    }
    if (!result.ok()) {
        std::error_code ec;
        std::filesystem::remove(request.destination, ec);
    }
    return result;
}

} // namespace mirvo::audio
