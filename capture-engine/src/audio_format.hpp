// Formats and frame delivery of the capture streams.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace mirvo {

enum class SampleType { float32, int16 };

struct SampleFormat {
    std::uint32_t sampleRate = 0;
    std::uint32_t channels = 0;
    SampleType type = SampleType::float32;

    std::size_t bytesPerFrame() const {
        return static_cast<std::size_t>(channels) * (type == SampleType::float32 ? 4 : 2);
    }
};

// The system audio as it is written: 48 kHz, 2 channels, 16-bit signed little-endian.
inline constexpr SampleFormat kSystemAudioFormat{48000, 2, SampleType::int16};

using CaptureClock = std::chrono::steady_clock;

// Interleaved frames of a capture stream; data is null for a gap the server reported (silence).
// capturedAt is when the first frame was captured.
using FrameHandler =
    std::function<void(const void* data, std::size_t frames, CaptureClock::time_point capturedAt)>;

} // namespace mirvo
