// The plugin's generic helpers that the session storage needs: texts into and out of the
// capture engine's caller-supplied buffers, and the UTF-8 check of a file's bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mirvo::plugin::session_support {

// The buffer's bytes up to the first NUL, or all `capacity` of them when there is none, decoded
// as UTF-8 with every invalid sequence replaced by U+FFFD (a text that the engine cut inside a
// multi-byte character ends in U+FFFD).
std::string read_c_buffer(const char* buffer, std::size_t capacity);

// The text's bytes and a terminating NUL; when the text holds a NUL, nothing, and `error` holds
// "nul byte found in provided data at position: " with the byte offset of the first one.
std::optional<std::string> to_c_string(std::string_view text, std::string& error);

bool is_valid_utf8(std::string_view bytes);

} // namespace mirvo::plugin::session_support
