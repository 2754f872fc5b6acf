// Texts across the C boundary: reading caller texts and copying results into caller buffers.
#pragma once

#include "mirvo/utf8.hpp"
#include "result.hpp"

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace mirvo {

// Copies at most cap - 1 bytes of text (stopping at an inner NUL), NUL-fills the rest of the
// buffer and terminates it. Null buffers and capacities of 0 or less are left untouched.
void copyToCBuffer(std::string_view text, char* buffer, std::int32_t capacity) noexcept;

// Reads a caller's NUL-terminated text; null reads as empty, invalid UTF-8 as U+FFFD.
std::string readCText(const char* text);

using text::toValidUtf8;

// The one filter every extern "C" function passes through: runs the operation, and turns a
// failed result or a stray exception into 1 with its text in err. Only a result of 0 or 1 leaves.
template <class Operation>
std::int32_t cBoundary(char* err, std::int32_t errCap, Operation&& operation) noexcept {
    try {
        Result<void> result = operation();
        if (result.ok()) {
            return 0;
        }
        copyToCBuffer(result.error().text, err, errCap);
    } catch (const std::exception& e) {
        copyToCBuffer(e.what(), err, errCap);
    } catch (...) {
        copyToCBuffer("Unknown error.", err, errCap);
    }
    return 1;
}

} // namespace mirvo
