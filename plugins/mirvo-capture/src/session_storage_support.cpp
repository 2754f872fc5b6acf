/*
 * Moves text between the engine's NUL-terminated buffers and std::string, and checks UTF-8. One
 * validator, valid_sequence, serves both the repairing decoder used on buffers and the strict
 * check. It accepts only well-formed sequences, with no overlong forms, no surrogates and nothing
 * above U+10FFFF. For a broken sequence it also reports how many bytes one replacement covers.
 */
#include "session_storage_support.hpp"

#include <cstring>

namespace mirvo::plugin::session_support {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at `at`, or 0 when none starts there; `consumed` is the
// maximal subpart to replace when it is invalid (at least one byte).
std::size_t valid_sequence(std::string_view in, std::size_t at, std::size_t& consumed) {
    const auto lead = static_cast<unsigned char>(in[at]);
    consumed = 1;
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0, C1 and F5 to FF can never lead a sequence and fall to the else branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After E0 the next byte must be A0 to BF, which shuts out overlong forms; after ED it
        // must be 80 to 9F, which shuts out surrogates.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // After F0 the next byte must be 90 to BF, which shuts out overlong forms; after F4 it
        // must be 80 to 8F, which keeps the value at or below U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        // A sequence cut off by the end fails with consumed covering its valid prefix; E2 82 at
        // the end gives consumed 2 and one replacement.
        if (at + k >= in.size()) {
            return 0;
        }
        const auto next = static_cast<unsigned char>(in[at + k]);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) {
            return 0;
        }
        // consumed grows only as each continuation byte passes, so for E2 41 it stays 1 and the 41
        // is then decoded on its own.
        consumed = k + 1;
    }
    return length;
}

std::string to_valid_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t at = 0;
    while (at < in.size()) {
        std::size_t consumed = 1;
        if (const std::size_t length = valid_sequence(in, at, consumed); length > 0) {
            out.append(in.substr(at, length));
            at += length;
        } else {
            out += kReplacement;
            at += consumed;
        }
    }
    return out;
}

} // namespace

std::string read_c_buffer(const char* buffer, std::size_t capacity) {
    if (buffer == nullptr) {
        return {};
    }
    // The search never runs past capacity; without a NUL, every byte of the buffer is taken.
    const void* nul = std::memchr(buffer, '\0', capacity);
    const std::size_t length =
        nul == nullptr ? capacity
                       : static_cast<std::size_t>(static_cast<const char*>(nul) - buffer);
    return to_valid_utf8(std::string_view(buffer, length));
}

std::optional<std::string> to_c_string(std::string_view text, std::string& error) {
    // For the text a, NUL, b the offset reported is 1.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        error = "nul byte found in provided data at position: " + std::to_string(nul);
        return std::nullopt;
    }
    std::string bytes(text);
    bytes.push_back('\0');
    return bytes;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t consumed = 1;
        const std::size_t length = valid_sequence(bytes, at, consumed);
        // Nothing is replaced here: one invalid byte fails the whole text, while an empty text
        // passes.
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

} // namespace mirvo::plugin::session_support
