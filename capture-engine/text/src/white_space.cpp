/*
 * Trims by decoding each character in order and remembering where the first non-white character
 * starts and where the last one ends; white space between them is kept.
 */
#include "mirvo/white_space.hpp"

#include <optional>

namespace mirvo::text {
namespace {

bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the character that starts at `at` of valid UTF-8 text; returns its length.
std::size_t decodeAt(std::string_view text, std::size_t at, char32_t& c) {
    const auto b = static_cast<unsigned char>(text[at]);
    std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (at + length > text.size()) {
        length = 1;
    }
    // 0x7F >> length keeps the lead byte's payload bits: E3 80 80 gives 3, then 0xC0, then 0x3000,
    // which isWhiteSpace accepts.
    c = length == 1 ? b : b & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        c = (c << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
    }
    return length;
}

} // namespace

std::string trimWhiteSpace(std::string_view text) {
    std::optional<std::size_t> first;
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const std::size_t length = decodeAt(text, i, c);
        if (!isWhiteSpace(c)) {
            if (!first) {
                first = i;
            }
            end = i + length;
        }
        i += length;
    }
    // Empty or all-white text has no non-white character and trims to the empty string.
    if (!first) {
        return {};
    }
    return std::string(text.substr(*first, end - *first));
}

} // namespace mirvo::text
