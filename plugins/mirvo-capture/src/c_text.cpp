#include "c_text.hpp"

#include <cstring>

namespace mirvo::plugin {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at `at`, or 0 with `consumed` set to the length
// of the maximal invalid subpart to replace.
std::size_t valid_sequence(std::string_view in, std::size_t at, std::size_t& consumed) {
    const auto c = static_cast<unsigned char>(in[at]);
    if (c < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        low = c == 0xE0 ? 0xA0 : 0x80;
        high = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;
    }
    if (length == 0) {
        consumed = 1;
        return 0;
    }
    std::size_t j = at + 1;
    for (std::size_t k = 1; k < length; ++k, ++j) {
        if (j >= in.size()) {
            consumed = j - at;
            return 0;
        }
        const auto cc = static_cast<unsigned char>(in[j]);
        if (cc < (k == 1 ? low : 0x80) || cc > (k == 1 ? high : 0xBF)) {
            consumed = j - at;
            return 0;
        }
    }
    return length;
}

} // namespace

std::string to_valid_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        std::size_t consumed = 0;
        if (const std::size_t length = valid_sequence(in, i, consumed); length > 0) {
            out.append(in.substr(i, length));
            i += length;
        } else {
            out += kReplacement;
            i += consumed;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view in) {
    std::size_t i = 0;
    while (i < in.size()) {
        std::size_t consumed = 0;
        const std::size_t length = valid_sequence(in, i, consumed);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string read_c_buffer(const char* buffer, std::size_t capacity) {
    if (buffer == nullptr) {
        return {};
    }
    const void* nul = std::memchr(buffer, '\0', capacity);
    const std::size_t length =
        nul == nullptr ? capacity
                       : static_cast<std::size_t>(static_cast<const char*>(nul) - buffer);
    return to_valid_utf8(std::string_view(buffer, length));
}

std::string CBuffer::text() const {
    return read_c_buffer(bytes_.data(), bytes_.size());
}

Result<std::string> to_c_string(std::string_view text) {
    if (const std::size_t at = text.find('\0'); at != std::string_view::npos) {
        return fail("nul byte found in provided data at position: " + std::to_string(at));
    }
    // std::string keeps its own terminating NUL; c_str() hands it to the engine.
    return std::string(text);
}

} // namespace mirvo::plugin
