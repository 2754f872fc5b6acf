// UTF-8 repair, shared by the capture engine and the recording plugin so that both read texts
// from outside (callers' texts, buffers, file names, stored items) alike.
#pragma once

#include <string>
#include <string_view>

namespace mirvo::text {

// Replaces every invalid UTF-8 sequence with U+FFFD (maximal subparts, as the Unicode standard
// recommends), so a text cut inside a character ends in U+FFFD.
std::string toValidUtf8(std::string_view bytes);

// Whether the bytes are valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view bytes);

} // namespace mirvo::text
