#include "c_buffer.hpp"

#include <cstring>

namespace mirvo {

void copyToCBuffer(std::string_view text, char* buffer, std::int32_t capacity) noexcept {
    if (buffer == nullptr || capacity <= 0) {
        return;
    }
    const auto limit = static_cast<std::size_t>(capacity) - 1;
    std::size_t count = 0;
    while (count < text.size() && count < limit && text[count] != '\0') {
        ++count;
    }
    std::memcpy(buffer, text.data(), count);
    std::memset(buffer + count, 0, static_cast<std::size_t>(capacity) - count);
}

std::string readCText(const char* text) {
    if (text == nullptr) {
        return {};
    }
    return toValidUtf8(std::string_view(text));
}

std::string toValidUtf8(std::string_view in) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    const std::size_t n = in.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) {
                low = 0xA0;
            } else if (c == 0xED) {
                high = 0x9F;
            }
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) {
                low = 0x90;
            } else if (c == 0xF4) {
                high = 0x8F;
            }
        }
        if (length == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // Consume the longest valid prefix; an invalid continuation ends one replaced subpart.
        std::size_t j = i + 1;
        bool complete = true;
        for (std::size_t k = 1; k < length; ++k, ++j) {
            if (j >= n) {
                complete = false;
                break;
            }
            const auto cc = static_cast<unsigned char>(in[j]);
            const unsigned char lo = k == 1 ? low : 0x80;
            const unsigned char hi = k == 1 ? high : 0xBF;
            if (cc < lo || cc > hi) {
                complete = false;
                break;
            }
        }
        if (complete) {
            out.append(in.substr(i, length));
        } else {
            out += kReplacement;
        }
        i = j;
    }
    return out;
}

} // namespace mirvo
