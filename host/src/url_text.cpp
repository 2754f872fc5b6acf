/*
 * Percent-encodes text against one of the encode sets and decodes "%XX" escapes back to bytes.
 * in_set decides membership: every byte outside printable ASCII belongs to every set, and each set
 * adds its own printable characters.
 */
#include "url_text.hpp"

namespace velomar::host::url_text {
namespace {

bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) {
        return true;
    }
    auto any = [c](std::string_view chars) {
        return chars.find(static_cast<char>(c)) != kEnd;
    };
    switch (set) {
    case EncodeSet::C0:
        return false;
    case EncodeSet::Fragment:
        return any(" \"<>`");
    case EncodeSet::Query:
        return any(" \"#<>");
    case EncodeSet::SpecialQuery:
        return any(" \"#<>'");
    case EncodeSet::Path:
        // "^" stays as it is, as in the parser of Node and of current browsers.
        return any(" \"#<>?`{}");
    case EncodeSet::Userinfo:
        return any(" \"#<>?^`{}/:;=@[\\]|");
    }
    return false;
}

} // namespace

void percent_encode(std::string& out, std::string_view text, EncodeSet set) {
    // Escapes use upper-case hex, so under EncodeSet::Path a space becomes "%20" and byte 0xC3
    // becomes "%C3".
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (in_set(c, set)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "%" is decoded only when two hex digits follow it, so "%41%g1" decodes to "A%g1".
        // Decoded bytes may be anything, NUL included.
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace velomar::host::url_text
