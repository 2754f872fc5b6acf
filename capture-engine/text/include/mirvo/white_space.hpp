// The trim of recording references, shared by the capture engine and the recording plugin so that
// both name a folder from the same text.
#pragma once

#include <string>
#include <string_view>

namespace mirvo::text {

// Trims Unicode White_Space (spaces, line breaks, the no-break space, U+2028, U+3000 and the
// rest) from both ends of UTF-8 text.
std::string trimWhiteSpace(std::string_view text);

} // namespace mirvo::text
