// The URL parser's character classes and percent-encoding (the URL Standard's encode sets).
// Internal to the parser and its host parsing.
#pragma once

#include <string>
#include <string_view>

namespace velomar::host::url_text {

inline constexpr std::size_t kEnd = std::string::npos;

inline bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
inline bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline int hex_value(char c) {
    if (is_digit(c)) {
        return c - '0';
    }
    return (c | 0x20) - 'a' + 10;
}
inline char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The percent-encode sets, each a superset of the C0 control set (which also holds every byte
// above 0x7E, so UTF-8 is encoded byte by byte).
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Appends `text` to `out` with the bytes of `set` percent-encoded.
void percent_encode(std::string& out, std::string_view text, EncodeSet set);

// Decodes every "%" followed by two hex digits; other bytes stay.
std::string percent_decode(std::string_view text);

} // namespace velomar::host::url_text
