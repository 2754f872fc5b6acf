/*
 * Walks the bytes one sequence at a time. validSequence measures the valid sequence at a position,
 * or the invalid stretch to skip. toValidUtf8 copies valid sequences and appends one replacement
 * per invalid stretch, while isValidUtf8 stops at the first invalid one.
 */
#include "mirvo/utf8.hpp"

namespace mirvo::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at `at`, or 0 with `consumed` set to the length
// of the maximal invalid subpart to replace.
std::size_t validSequence(std::string_view in, std::size_t at, std::size_t& consumed) {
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
        // Only the second byte's range is narrowed: after E0 it must be A0 or more (no overlong
        // forms), after ED at most 9F (no surrogates); F0 and F4 do the same for four-byte
        // overlongs and values past U+10FFFF.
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
    // The longest valid prefix: an invalid or missing continuation ends one replaced subpart.
    std::size_t j = at + 1;
    for (std::size_t k = 1; k < length; ++k, ++j) {
        if (j >= in.size()) {
            consumed = j - at;
            return 0;
        }
        const auto cc = static_cast<unsigned char>(in[j]);
        // The bad byte is not consumed, so it starts the next check: E0 80 gives consumed 1, then
        // the 80 is replaced on its own; E2 82 at the end of the text gives one replacement for
        // both bytes.
        if (cc < (k == 1 ? low : 0x80) || cc > (k == 1 ? high : 0xBF)) {
            consumed = j - at;
            return 0;
        }
    }
    return length;
}

} // namespace

std::string toValidUtf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        std::size_t consumed = 0;
        if (const std::size_t length = validSequence(in, i, consumed); length > 0) {
            out.append(in.substr(i, length));
            i += length;
        } else {
            out += kReplacement;
            i += consumed;
        }
    }
    return out;
}

bool isValidUtf8(std::string_view in) {
    std::size_t i = 0;
    while (i < in.size()) {
        std::size_t consumed = 0;
        const std::size_t length = validSequence(in, i, consumed);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

} // namespace mirvo::text
