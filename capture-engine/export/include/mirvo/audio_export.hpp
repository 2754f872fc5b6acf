// AAC-in-M4A export of mixed WAV inputs, and durations read from container headers.
//
// Shared by the capture engine's chunk cutting and the bundle's WAV converter. Every function
// blocks the calling thread, keeps no state between calls and may run on any thread; calls on
// different threads do not interfere.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace mirvo::audio {

// Time positions of an export are counted in ticks of 1/600 s.
inline constexpr std::int64_t kTicksPerSecond = 600;
inline constexpr int kOutputSampleRate = 48000;

// Seconds rounded to the nearest tick (halves away from zero); non-finite values give 0.
std::int64_t ticksFromSeconds(double seconds);

// The sample layout of a linear-PCM or IEEE-float WAV file, from its header alone.
struct WavLayout {
    int channels = 0;
    int sampleRate = 0;
    int bitsPerSample = 0;
    bool isFloat = false;
    int blockAlign = 0;          // bytes per frame
    std::int64_t dataOffset = 0; // first byte of the sample data
    std::int64_t frames = 0;     // whole frames actually present (see readWavLayout)

    double seconds() const { return sampleRate > 0 ? double(frames) / sampleRate : 0.0; }
};

// Reads a RIFF/RF64 WAV header. A header that a killed writer never completed (data size 0,
// larger than the file, or smaller than the data that follows it) counts the frames actually
// present. Empty when the file is missing, not a WAV file, or holds another codec.
std::optional<WavLayout> readWavLayout(const std::filesystem::path& path);

// Duration in seconds from the container's header, never by decoding: the WAV header (as
// readWavLayout counts it) or the MPEG-4 movie header. Empty when neither can be read.
std::optional<double> containerDurationSeconds(const std::filesystem::path& path);

struct EncoderSettings {
    int channels = 2; // 1 or 2
    // 48 kbit/s per channel: speech stays clear with the FFmpeg AAC encoder, and 600 s of
    // stereo take about 6.9 MiB.
    std::int64_t bitRate = 96000;
};

struct ExportRequest {
    // WAV inputs; each starts at time zero, and they are mixed by summing (clamped to full scale).
    std::vector<std::filesystem::path> inputs;
    std::filesystem::path destination; // written as AAC-LC in an M4A file, moov first
    std::int64_t startTicks = 0;       // the exported range is [start, start + duration);
    std::int64_t durationTicks = 0;    // time where no input has audio is silence
    EncoderSettings encoder;
    std::chrono::steady_clock::duration timeLimit = std::chrono::seconds(180);
    std::stop_token stop; // a stop request abandons the export
};

enum class ExportStatus {
    completed,
    notStarted, // the encoder, the container or an input could not be set up
    failed,     // the export broke off while it ran
    timedOut,
    abandoned,
};

struct ExportResult {
    ExportStatus status = ExportStatus::completed;
    int errnoValue = 0; // the system error behind the failure, when there is one
    std::string text;   // the library's own description of the failure; may be empty

    bool ok() const { return status == ExportStatus::completed; }
};

// Runs one export to completion. On any failure nothing is left at the destination.
ExportResult exportM4A(const ExportRequest& request);

} // namespace mirvo::audio
