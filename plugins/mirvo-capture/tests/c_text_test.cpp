/*
 * Checks the C-text helpers: reading a fixed-capacity char buffer up to its first NUL with invalid
 * UTF-8 replaced, the size and empty text of a fresh error buffer, conversion to a NUL-terminated
 * string that refuses inner NULs, and the UTF-8 validity checks.
 */
#include "c_text.hpp"

#include <gtest/gtest.h>

namespace mirvo::plugin {
namespace {

TEST(ReadCBuffer, StopsAtTheFirstNulOrTakesTheWholeCapacity) {
    const char text[] = {'a', 'b', '\0', 'c', 'd'};
    EXPECT_EQ(read_c_buffer(text, sizeof text), "ab");
    const char full[] = {'a', 'b', 'c'};
    EXPECT_EQ(read_c_buffer(full, sizeof full), "abc");
    // A zero capacity reads nothing, even though the array holds bytes.
    EXPECT_EQ(read_c_buffer(full, 0), "");
}

TEST(ReadCBuffer, ReplacesInvalidUtf8AndACharacterCutAtTheEnd) {
    // "é" is C3 A9; the engine may cut after C3.
    const char cut[] = {'x', '\xC3', '\0'};
    // The lone lead byte C3 left before the NUL becomes one replacement sequence after the x.
    EXPECT_EQ(read_c_buffer(cut, sizeof cut), "x\xEF\xBF\xBD");
    const char invalid[] = {'\xFF', 'a', '\xC3', '\xA9'};
    EXPECT_EQ(read_c_buffer(invalid, sizeof invalid), "\xEF\xBF\xBD"
                                                      "a\xC3\xA9");
}

TEST(ReadCBuffer, AFreshBufferReadsEmpty) {
    CBuffer buffer(kErrorBufferSize);
    EXPECT_EQ(buffer.capacity(), 1024);
    EXPECT_EQ(buffer.text(), "");
}

TEST(ToCString, RefusesAnInnerNulNamingItsByteOffset) {
    const auto ok = to_c_string("listens/abc");
    ASSERT_TRUE(ok);
    EXPECT_STREQ(ok->c_str(), "listens/abc");

    // The position counts bytes: 14 for "/data/listens/", two for the C3 A9 pair and one for x put
    // the NUL at 17 of 19.
    const auto refused = to_c_string(std::string("/data/listens/\xC3\xA9x\0y", 19));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "nul byte found in provided data at position: 17");
}

TEST(ValidUtf8, ReplacesMaximalSubpartsOnce) {
    EXPECT_EQ(to_valid_utf8("\xE2\x82"), "\xEF\xBF\xBD"); // truncated three-byte sequence
    // ED accepts no A0 after it, so each of the three bytes is its own maximal subpart and three
    // replacements come out.
    EXPECT_EQ(to_valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"); // surrogate
    EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x8E\xA4"));
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
}

} // namespace
} // namespace mirvo::plugin
