/*
 * Copies engine texts into caller buffers and reads caller texts, turning null into empty and
 * invalid UTF-8 into valid text.
 */
#include "c_buffer.hpp"

#include <cstring>

namespace mirvo {

void copyToCBuffer(std::string_view text, char* buffer, std::int32_t capacity) noexcept {
    if (buffer == nullptr || capacity <= 0) {
        return;
    }
    const auto limit = static_cast<std::size_t>(capacity) - 1;
    std::size_t count = 0;
    while (count < text.size() && count < limit && text[count] != '\0') {
        ++count;
    }
    std::memcpy(buffer, text.data(), count);
    // With capacity 4 and "hello", three bytes are copied and the fourth is zeroed, so the buffer
    // always ends in NUL.
    std::memset(buffer + count, 0, static_cast<std::size_t>(capacity) - count);
}

std::string readCText(const char* text) {
    if (text == nullptr) {
        return {};
    }
    return toValidUtf8(std::string_view(text));
}

} // namespace mirvo
