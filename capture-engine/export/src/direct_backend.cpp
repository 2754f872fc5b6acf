// The converter's backend: FFmpeg linked into the program itself.
#include "backend.hpp"

namespace mirvo::audio {

ExportResult exportM4A(const ExportRequest& request) {
    return encodeM4A(request);
}

std::optional<double> mpeg4Duration(const std::filesystem::path& path) {
    return readMpeg4Duration(path);
}

} // namespace mirvo::audio
