/*
 * Converts between the engine's fixed-size, NUL-padded char buffers and std::string, repairing
 * invalid UTF-8 on the way out and refusing inner NULs on the way in.
 */
#include "c_text.hpp"

#include <cstring>

namespace mirvo::plugin {

std::string read_c_buffer(const char* buffer, std::size_t capacity) {
    if (buffer == nullptr) {
        return {};
    }
    // memchr scans at most capacity bytes, so a buffer without a NUL is read whole: capacity 4
    // holding "abcd" gives length 4.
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
    // Reports the first NUL's offset; for example, "a\0b" fails at position 1.
    if (const std::size_t at = text.find('\0'); at != std::string_view::npos) {
        return fail("nul byte found in provided data at position: " + std::to_string(at));
    }
    // std::string keeps its own terminating NUL; c_str() hands it to the engine.
    return std::string(text);
}

} // namespace mirvo::plugin
