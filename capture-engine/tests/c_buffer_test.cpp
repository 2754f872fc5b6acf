/*
 * Tests the helpers that sit between the engine and C callers. copyToCBuffer writes text into a
 * caller-owned fixed buffer, readCText turns an incoming C string into valid UTF-8, cBoundary
 * turns a Result or a thrown exception into a 0 or 1 return plus error text, and compactJson
 * renders JSON without white space. Each test calls one helper directly with edge inputs and
 * checks the whole buffer or the returned string.
 */
#include "c_buffer.hpp"
#include "json_text.hpp"

#include <array>
#include <cstring>
#include <gtest/gtest.h>

namespace mirvo {
namespace {

// The buffer starts as all 'x', so the check shows that a null pointer, a zero capacity and a
// negative capacity write nothing at all, not even a terminating NUL.
TEST(CopyToCBuffer, NullBufferAndNonPositiveCapacityAreLeftUntouched) {
    std::array<char, 4> buf{'x', 'x', 'x', 'x'};
    copyToCBuffer("abc", nullptr, 4);
    copyToCBuffer("abc", buf.data(), 0);
    copyToCBuffer("abc", buf.data(), -5);
    EXPECT_EQ(std::string(buf.data(), 4), "xxxx");
}

// At most cap-1 bytes are copied and every byte after them becomes NUL. For example, "abc" into
// cap 3 gives 'a','b',NUL, and cap 1 leaves a single NUL.
TEST(CopyToCBuffer, CutsToCapacityMinusOneAndFillsWithNul) {
    struct Case {
        const char* text;
        int cap;
        std::string expected; // the whole buffer of size cap
    };
    const Case cases[] = {
        {"abc", 1, std::string(1, '\0')},
        {"abc", 3, std::string("ab\0", 3)},
        {"abc", 4, std::string("abc\0", 4)},
        {"abc", 6, std::string("abc\0\0\0", 6)},
        // A cut may split a multi-byte character.
        {"\xC3\xA9t\xC3\xA9", 3, std::string("\xC3\xA9\0", 3)},
        {"\xC3\xA9t\xC3\xA9", 5, std::string("\xC3\xA9t\xC3\0", 5)},
    };
    for (const auto& c : cases) {
        // Filling with 'x' first makes any byte the copy skipped show up in the comparison.
        std::string buf(static_cast<std::size_t>(c.cap), 'x');
        copyToCBuffer(c.text, buf.data(), c.cap);
        EXPECT_EQ(buf, c.expected) << c.text << " cap " << c.cap;
    }
}

TEST(CopyToCBuffer, StopsAtInnerNul) {
    std::string buf(8, 'x');
    // The view is 5 bytes long, but copying stops at the inner NUL, so "cd" never reaches the
    // buffer and the remaining six bytes are NUL.
    copyToCBuffer(std::string_view("ab\0cd", 5), buf.data(), 8);
    EXPECT_EQ(buf, std::string(8, '\0').replace(0, 2, "ab"));
}

TEST(ReadCText, NullIsEmptyAndInvalidUtf8BecomesReplacement) {
    EXPECT_EQ(readCText(nullptr), "");
    EXPECT_EQ(readCText("plain"), "plain");
    EXPECT_EQ(readCText("a\xFF"
                        "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A character cut at its end, as a too-small buffer leaves it.
    EXPECT_EQ(readCText("ok\xE2\x82"), "ok\xEF\xBF\xBD");
    EXPECT_EQ(readCText("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
    // Surrogates and overlong forms are invalid.
    EXPECT_EQ(readCText("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(readCText("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// A success returns 0. A failed Result or any exception returns 1, with the error text copied into
// err.
TEST(CBoundary, TurnsFailuresAndExceptionsIntoOneWithText) {
    char err[32];
    EXPECT_EQ(cBoundary(err, sizeof err, [] { return Result<void>(); }), 0);
    EXPECT_EQ(
        cBoundary(err, sizeof err,
                  [] {
                      return Result<void>(CaptureError{kCaptureDomain, 4, "Listen timed out."});
                  }),
        1);
    EXPECT_STREQ(err, "Listen timed out.");
    EXPECT_EQ(
        cBoundary(err, sizeof err, []() -> Result<void> { throw std::runtime_error("boom"); }), 1);
    EXPECT_STREQ(err, "boom");
    // Even a non-standard exception with no error buffer still yields 1.
    EXPECT_EQ(cBoundary(nullptr, 0, []() -> Result<void> { throw 42; }), 1);
}

TEST(CompactJson, EscapesSlashAndHasNoWhiteSpace) {
    nlohmann::json record = {{"contentType", "audio/wav"}, {"byteSize", 3}};
    const std::string text = compactJson(record);
    EXPECT_NE(text.find(R"("contentType":"audio\/wav")"), std::string::npos) << text;
    EXPECT_EQ(text.find(' '), std::string::npos);
    // Parsing the text back gives the same record, so the escaped slash changes only the text
    // form.
    EXPECT_EQ(nlohmann::json::parse(text), record);
}

} // namespace
} // namespace mirvo
