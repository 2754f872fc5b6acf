// Texts into and out of the capture engine's caller-supplied buffers.
#pragma once

#include "mirvo/utf8.hpp"
#include "plugin_result.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mirvo::plugin {

inline constexpr std::int32_t kErrorBufferSize = 1024;
inline constexpr std::int32_t kRecordBufferSize = 8192;
inline constexpr std::int32_t kChunkListBufferSize = 65536;

// A fresh zero-filled buffer for one engine call; released with the call.
class CBuffer {
public:
    explicit CBuffer(std::int32_t capacity) : bytes_(static_cast<std::size_t>(capacity), '\0') {}
    char* data() { return bytes_.data(); }
    std::int32_t capacity() const { return static_cast<std::int32_t>(bytes_.size()); }
    // The text up to the first NUL (or the whole buffer), invalid UTF-8 replaced.
    std::string text() const;

private:
    std::vector<char> bytes_;
};

// Bytes up to the first NUL, or all `capacity` of them, decoded as UTF-8 with every invalid
// sequence replaced by U+FFFD (so a text cut inside a character ends in U+FFFD).
std::string read_c_buffer(const char* buffer, std::size_t capacity);

// The text's bytes and a terminating NUL, or "nul byte found in provided data at position: N"
// for the first inner NUL.
Result<std::string> to_c_string(std::string_view text);

// The engine's and the plugin's one UTF-8 repair (mirvo/utf8.hpp), under the plugin's names.
inline std::string to_valid_utf8(std::string_view bytes) {
    return mirvo::text::toValidUtf8(bytes);
}
inline bool is_valid_utf8(std::string_view bytes) {
    return mirvo::text::isValidUtf8(bytes);
}

} // namespace mirvo::plugin
