#include "wav_writer.hpp"

#include "capture_error.hpp"

#include <algorithm>
#include <sndfile.h>

namespace mirvo {

Result<std::unique_ptr<WavWriter>> WavWriter::open(const std::filesystem::path& path,
                                                   SampleFormat format) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(format.sampleRate);
    info.channels = static_cast<int>(format.channels);
    info.format =
        SF_FORMAT_WAV | (format.type == SampleType::float32 ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        return foreignError("libsndfile", sf_error(nullptr), sf_strerror(nullptr));
    }
    return std::unique_ptr<WavWriter>(new WavWriter(file, format));
}

WavWriter::WavWriter(SNDFILE* file, SampleFormat format)
    : file_(file), format_(format),
      spanBytes_(std::max<std::size_t>(1, format.sampleRate * kWavFlushSpan.count() / 1000) *
                 format.bytesPerFrame()) {
    pending_.reserve(spanBytes_);
}

WavWriter::~WavWriter() {
    (void)flush();
    sf_close(file_);
}

bool WavWriter::write(const void* frames, std::size_t count) {
    return gather(static_cast<const unsigned char*>(frames), count * format_.bytesPerFrame());
}

bool WavWriter::writeSilence(std::size_t count) {
    // Zero bytes are silence in both sample types.
    return gather(nullptr, count * format_.bytesPerFrame());
}

bool WavWriter::gather(const unsigned char* data, std::size_t bytes) {
    while (bytes > 0) {
        const std::size_t now = std::min(bytes, spanBytes_ - pending_.size());
        if (data != nullptr) {
            pending_.insert(pending_.end(), data, data + now);
            data += now;
        } else {
            pending_.resize(pending_.size() + now, 0);
        }
        bytes -= now;
        if (pending_.size() >= spanBytes_ && !flush()) {
            return false;
        }
    }
    return !failed_;
}

bool WavWriter::flush() {
    if (!pending_.empty() && !failed_) {
        // The frames arrive little-endian, as the file holds them.
        const auto bytes = static_cast<sf_count_t>(pending_.size());
        failed_ = sf_write_raw(file_, pending_.data(), bytes) != bytes;
        sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    }
    pending_.clear();
    return !failed_;
}

} // namespace mirvo
