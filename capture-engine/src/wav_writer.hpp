// A WAV file open for writing whose header is brought up to date after every write, so a process
// that is killed leaves a readable file with everything written so far.
#pragma once

#include "audio_format.hpp"
#include "result.hpp"

#include <filesystem>
#include <memory>

typedef struct sf_private_tag SNDFILE;

namespace mirvo {

class WavWriter {
public:
    // Replaces an existing file. float32 formats are written as IEEE float, int16 as 16-bit PCM.
    static Result<std::unique_ptr<WavWriter>> open(const std::filesystem::path& path,
                                                   SampleFormat format);
    ~WavWriter(); // closes the file
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    const SampleFormat& format() const { return format_; }
    // Interleaved frames in the file's format; false on a write error.
    bool write(const void* frames, std::size_t count);
    bool writeSilence(std::size_t count);

private:
    WavWriter(SNDFILE* file, SampleFormat format) : file_(file), format_(format) {}

    SNDFILE* file_;
    SampleFormat format_;
};

} // namespace mirvo
