#include "wav_writer.hpp"

#include "capture_error.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirvo {

Result<std::unique_ptr<WavWriter>> WavWriter::open(const std::filesystem::path& path,
                                                   SampleFormat format) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(format.sampleRate);
    info.channels = static_cast<int>(format.channels);
    info.format =
        SF_FORMAT_WAV | (format.type == SampleType::float32 ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
    // Created 0600 and narrowed when it already existed: the umask must not widen a call's audio.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
        const int failure = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        return systemError(failure);
    }
    SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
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
    if (data != nullptr) {
        // A buffer longer than the span goes out in one write, not one per span.
        pending_.insert(pending_.end(), data, data + bytes);
        return pending_.size() >= spanBytes_ ? flush() : true;
    }
    bool written = true;
    while (bytes > 0) {
        // Silence, which can be long, is gathered a span at a time.
        const std::size_t now = std::min(bytes, spanBytes_ - std::min(spanBytes_, pending_.size()));
        pending_.resize(pending_.size() + now, 0);
        bytes -= now;
        if (pending_.size() >= spanBytes_) {
            written = flush() && written;
        }
    }
    return written;
}

namespace {

// Writes up to bytes; answers how many reached the file.
std::uint64_t writeRaw(SNDFILE* file, const unsigned char* data, std::uint64_t bytes) {
    const sf_count_t written = sf_write_raw(file, data, static_cast<sf_count_t>(bytes));
    return written > 0 ? static_cast<std::uint64_t>(written) : 0;
}

} // namespace

bool WavWriter::flush() {
    // The silence owed for earlier losses goes first, so every frame lands at its own time. A
    // short write leaves the file wherever it stopped, even inside a frame; whatever did not
    // reach the file is owed, so the frames after it fall on their places again.
    static const std::vector<unsigned char> zeros(64 * 1024, 0);
    while (owedBytes_ > 0) {
        const std::uint64_t now = std::min<std::uint64_t>(owedBytes_, zeros.size());
        const std::uint64_t written = writeRaw(file_, zeros.data(), now);
        owedBytes_ -= written;
        if (written < now) {
            break;
        }
    }
    if (!pending_.empty()) {
        // The frames arrive little-endian, as the file holds them.
        const std::uint64_t written =
            owedBytes_ == 0 ? writeRaw(file_, pending_.data(), pending_.size()) : 0;
        owedBytes_ += pending_.size() - written;
        pending_.clear();
    }
    sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    return owedBytes_ == 0;
}

} // namespace mirvo
