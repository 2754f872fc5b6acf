// A WAV file open for writing. Frames are gathered in memory and written, with the header brought
// up to date, once 50 ms have gathered (a longer buffer in one write): a process that is killed
// leaves a readable file with everything but that last span, for a few system calls per second
// instead of several per small buffer. With what the audio server holds until it sends a fragment
// (at most 200 ms) or the event thread holds while it rests (at most 100 ms, never both at once), a
// killed recording loses at most its last 0.3 s.
#pragma once

#include "audio_format.hpp"
#include "result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

typedef struct sf_private_tag SNDFILE;

namespace mirvo {

inline constexpr std::chrono::milliseconds kWavFlushSpan{50};

class WavWriter {
public:
    // Replaces an existing file. float32 formats are written as IEEE float, int16 as 16-bit PCM.
    static Result<std::unique_ptr<WavWriter>> open(const std::filesystem::path& path,
                                                   SampleFormat format);
    ~WavWriter(); // writes what is gathered and closes the file
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    const SampleFormat& format() const { return format_; }
    // Interleaved little-endian frames in the file's format. False when a write to the disk failed
    // (a full disk): the frames it held are lost, and the file takes them as silence ahead of the
    // next frames that can be written, so that it keeps its length in time.
    bool write(const void* frames, std::size_t count);
    bool writeSilence(std::size_t count);
    // Writes what is gathered and updates the header.
    bool flush();

private:
    WavWriter(SNDFILE* file, SampleFormat format);
    // Appends bytes (zeros when data is null), writing out once a span has gathered.
    bool gather(const unsigned char* data, std::size_t bytes);

    SNDFILE* file_;
    SampleFormat format_;
    std::size_t spanBytes_;
    std::vector<unsigned char> pending_;
    std::uint64_t owedBytes_ = 0; // lost to failed writes, still to be written as silence
};

} // namespace mirvo
