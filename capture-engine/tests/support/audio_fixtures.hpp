// Test audio: WAV files of known length written on the spot, and what an M4A file holds.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace mirvo::testing {

// Builds audio fixtures for tests and checks what an encoder wrote. Inputs are WAV files: a tone
// written through libsndfile, silence made from a hand-built header plus a zero-extended data
// area, or raw bytes for headers a test shapes itself. Outputs are read through FFmpeg. probeM4a
// reports the container and stream parameters, expectChunk asserts them, and decodedPeaks decodes
// a file to measure per-channel peaks. The duration tolerance is one AAC frame, 1024 samples at 48
// kHz, about 21.3 ms.
inline constexpr double kAacFrameSeconds = 1024.0 / 48000.0;

// A fresh folder under the temporary directory, removed with the object.
class TempFolder {
public:
    // mkdtemp rewrites the trailing six X's in the buffer itself and creates the folder, so the
    // pattern must be a mutable string.
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "chunks-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ec;
        // The folder's own owner permissions are restored first, so a test that removed them does
        // not leave remove_all unable to enter it. The error_code overloads keep the destructor
        // from throwing.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

enum class SampleKind { s16, float32 };

// A sine tone (amplitude 0.25) written by libsndfile.
inline void writeToneWav(const std::filesystem::path& path, double seconds, int rate, int channels,
                         SampleKind kind, double frequency = 440, double amplitude = 0.25) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    // The choice between 16-bit PCM and 32-bit float sets only how libsndfile stores the samples.
    // Samples are always passed in as floats.
    info.format = SF_FORMAT_WAV | (kind == SampleKind::s16 ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT);
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // A failing ASSERT here returns from this helper only, not from the calling test.
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    // Rounding to whole frames: 1.5 s at 44100 Hz gives 66150 frames.
    const auto frames = static_cast<std::int64_t>(std::llround(seconds * rate));
    // One interleaved block of up to 4096 frames, reused for every pass.
    std::vector<float> block(4096 * std::size_t(channels));
    for (std::int64_t done = 0; done < frames;) {
        const auto count = std::min<std::int64_t>(4096, frames - done);
        for (std::int64_t i = 0; i < count; ++i) {
            const float v =
                float(amplitude * std::sin(2 * M_PI * frequency * double(done + i) / rate));
            for (int c = 0; c < channels; ++c) {
                // The same value goes to every channel, so all channels carry an identical tone.
                block[std::size_t(i * channels + c)] = v;
            }
        }
        ASSERT_EQ(sf_writef_float(file, block.data(), count), count);
        done += count;
    }
    sf_close(file);
}

// Writes the lowest byte first (little-endian). For example, 16 written over 4 bytes gives 10 00
// 00 00.
inline void putLe(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(char((value >> (8 * i)) & 0xFF));
    }
}

// A canonical 44-byte WAV header; dataSize and riffSize as given (a killed writer leaves 0).
inline std::string wavHeader(int rate, int channels, int bits, bool isFloat, std::uint32_t dataSize,
                             std::uint32_t riffSize) {
    // The 16 is the size of the fmt chunk. Format tag 3 marks IEEE float and 1 marks PCM. Byte
    // rate and block align follow from the arguments: at 48000 Hz, 2 channels and 16 bits they are
    // 192000 and 4.
    std::string h = "RIFF";
    putLe(h, riffSize, 4);
    h += "WAVEfmt ";
    putLe(h, 16, 4);
    putLe(h, isFloat ? 3 : 1, 2);
    putLe(h, std::uint64_t(channels), 2);
    putLe(h, std::uint64_t(rate), 4);
    putLe(h, std::uint64_t(rate * channels * bits / 8), 4);
    putLe(h, std::uint64_t(channels * bits / 8), 2);
    putLe(h, std::uint64_t(bits), 2);
    h += "data";
    putLe(h, dataSize, 4);
    return h;
}

// Silence of any length at once: a header and a sparse data area.
inline void writeSilentWav(const std::filesystem::path& path, double seconds, int rate,
                           int channels, int bits = 16) {
    // For 2 s at 48000 Hz, stereo 16-bit, this gives 96000 frames and 384000 data bytes, so the
    // RIFF size is 384036.
    const auto frames = static_cast<std::uint64_t>(std::llround(seconds * rate));
    const std::uint64_t bytes = frames * std::uint64_t(channels * bits / 8);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << wavHeader(rate, channels, bits, false, std::uint32_t(bytes),
                         std::uint32_t(bytes + 36));
    }
    // Growing the file fills the data area with zero bytes, which is silence for PCM. No samples
    // are ever written.
    std::filesystem::resize_file(path, 44 + bytes);
}

inline void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

struct M4aProbe {
    // opened stays false unless the file opened and exactly one stream was found. The other fields
    // then keep their defaults.
    bool opened = false;
    std::string format;
    AVCodecID codec = AV_CODEC_ID_NONE;
    int profile = 0;
    int sampleRate = 0;
    int channels = 0;
    double seconds = 0;
};

// What the FFmpeg libraries find in a file, the way a player would open it.
inline M4aProbe probeM4a(const std::filesystem::path& path) {
    M4aProbe probe;
    AVFormatContext* context = nullptr;
    if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) {
        return probe;
    }
    if (avformat_find_stream_info(context, nullptr) >= 0 && context->nb_streams == 1) {
        const AVCodecParameters* par = context->streams[0]->codecpar;
        probe.opened = true;
        probe.format = context->iformat->name;
        probe.codec = par->codec_id;
        probe.profile = par->profile;
        probe.sampleRate = par->sample_rate;
        probe.channels = par->ch_layout.nb_channels;
        // The container duration is in AV_TIME_BASE units (microseconds), so dividing gives
        // seconds.
        probe.seconds = double(context->duration) / AV_TIME_BASE;
    }
    avformat_close_input(&context);
    return probe;
}

// Checks an AAC-LC M4A chunk at 48 kHz with the expected channels and duration.
inline void expectChunk(const std::filesystem::path& path, double seconds, int channels = 2) {
    const M4aProbe probe = probeM4a(path);
    ASSERT_TRUE(probe.opened) << path;
    // A substring test, because FFmpeg's MP4 demuxer reports a comma-separated list of names.
    EXPECT_NE(probe.format.find("mp4"), std::string::npos) << probe.format;
    EXPECT_EQ(probe.codec, AV_CODEC_ID_AAC);
    EXPECT_EQ(probe.profile, FF_PROFILE_AAC_LOW);
    EXPECT_EQ(probe.sampleRate, 48000);
    EXPECT_EQ(probe.channels, channels);
    EXPECT_NEAR(probe.seconds, seconds, kAacFrameSeconds) << path;
}

// Peak absolute sample of each channel after decoding the file, skipping the first skip seconds.
inline std::vector<float> decodedPeaks(const std::filesystem::path& path, double skip = 0.1) {
    // Stays empty when the file cannot be opened.
    std::vector<float> peaks;
    AVFormatContext* context = nullptr;
    if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) {
        return peaks;
    }
    avformat_find_stream_info(context, nullptr);
    const AVCodecParameters* par = context->streams[0]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(decoder, par);
    avcodec_open2(decoder, codec, nullptr);
    // Holds one peak per channel, starting at zero.
    peaks.assign(std::size_t(par->ch_layout.nb_channels), 0.0f);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::int64_t position = 0;
    // Counted per channel. With skip 0.1 at 48 kHz, the first 4800 samples of each channel are
    // ignored.
    const auto skipSamples = static_cast<std::int64_t>(skip * par->sample_rate);
    auto drain = [&] {
        while (avcodec_receive_frame(decoder, frame) >= 0) {
            for (int c = 0; c < frame->ch_layout.nb_channels; ++c) {
                // Each plane is read as float samples, which fits planar float decoder output such
                // as FFmpeg's AAC decoder gives.
                const auto* data = reinterpret_cast<const float*>(frame->extended_data[c]);
                for (int i = 0; i < frame->nb_samples; ++i) {
                    if (position + i >= skipSamples) {
                        peaks[std::size_t(c)] = std::max(peaks[std::size_t(c)], std::fabs(data[i]));
                    }
                }
            }
            // position advances once per frame rather than per channel, so it stays an index into
            // each channel's timeline.
            position += frame->nb_samples;
        }
    };
    // Each packet is sent and then every frame it made ready is collected before the next read.
    while (av_read_frame(context, packet) >= 0) {
        avcodec_send_packet(decoder, packet);
        av_packet_unref(packet);
        drain();
    }
    // A null packet puts the decoder into draining mode, so the final buffered frames still reach
    // the peaks.
    avcodec_send_packet(decoder, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&context);
    return peaks;
}

} // namespace mirvo::testing
