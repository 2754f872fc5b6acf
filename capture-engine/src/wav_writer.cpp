#include "wav_writer.hpp"

#include "capture_error.hpp"

#include <sndfile.h>
#include <vector>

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
    sf_command(file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    return std::unique_ptr<WavWriter>(new WavWriter(file, format));
}

WavWriter::~WavWriter() {
    sf_close(file_);
}

bool WavWriter::write(const void* frames, std::size_t count) {
    const auto wanted = static_cast<sf_count_t>(count);
    if (format_.type == SampleType::float32) {
        return sf_writef_float(file_, static_cast<const float*>(frames), wanted) == wanted;
    }
    return sf_writef_short(file_, static_cast<const short*>(frames), wanted) == wanted;
}

bool WavWriter::writeSilence(std::size_t count) {
    // Zero bytes are silence in both sample types.
    constexpr std::size_t kBlockBytes = 64 * 1024;
    const std::size_t frameBytes = format_.bytesPerFrame();
    const std::vector<unsigned char> zeros(kBlockBytes, 0);
    const std::size_t framesPerBlock = kBlockBytes / frameBytes;
    while (count > 0) {
        const std::size_t now = std::min(count, framesPerBlock);
        if (!write(zeros.data(), now)) {
            return false;
        }
        count -= now;
    }
    return true;
}

} // namespace mirvo
