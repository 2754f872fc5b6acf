#include "local_ref.hpp"

#include "c_text.hpp"

#include <optional>

namespace mirvo::plugin {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the character that starts at `at` of valid UTF-8 text; returns its length.
std::size_t decode_at(std::string_view text, std::size_t at, char32_t& c) {
    const auto b = static_cast<unsigned char>(text[at]);
    std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (at + length > text.size()) {
        length = 1;
    }
    c = length == 1 ? b : b & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        c = (c << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
    }
    return length;
}

} // namespace

std::string trim_white_space(std::string_view text) {
    std::optional<std::size_t> first;
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const std::size_t length = decode_at(text, i, c);
        if (!is_white_space(c)) {
            if (!first) {
                first = i;
            }
            end = i + length;
        }
        i += length;
    }
    if (!first) {
        return {};
    }
    return std::string(text.substr(*first, end - *first));
}

Result<std::string> validate_local_ref(std::string_view local_ref) {
    std::string trimmed = trim_white_space(local_ref);
    if (trimmed.empty() || trimmed == "." || trimmed.find('/') != std::string::npos ||
        trimmed.find('\\') != std::string::npos || trimmed.find("..") != std::string::npos) {
        return fail(kInvalidLocalRef);
    }
    return trimmed;
}

Result<std::filesystem::path> listens_dir(const Result<std::filesystem::path>& app_data_dir) {
    if (!app_data_dir) {
        return fail(app_data_dir.error());
    }
    std::filesystem::path dir = app_data_dir.value() / "listens";
    std::error_code ec;
    // create_directories asks for 0777; the umask applies.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        return fail(ec.message());
    }
    return dir;
}

std::string path_text(const std::filesystem::path& path) {
    return to_valid_utf8(path.native());
}

} // namespace mirvo::plugin
