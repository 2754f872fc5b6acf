/*
 * Checks the JSON readers and writers for the engine's records: listen status, listen result,
 * rotate-chunk result and the local chunk list. Each reader takes text from the engine, accepts
 * any key order, unescapes "\/" and drops unknown keys. It refuses a missing or mistyped key, a
 * duplicate key, or anything other than exactly one value. Each writer emits one fixed key order
 * and leaves the slash unescaped, so every read-then-write round trip shows both sides at once.
 */
#include "engine_records.hpp"

#include <gtest/gtest.h>

namespace mirvo::plugin {
namespace {

TEST(ListenStatusRecord, ReadsAnyKeyOrderAndWritesTheFixedOne) {
    const auto status =
        read_listen_status(R"({"localRef":"a\/b","elapsedSeconds":12,"listening":true})");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(write_listen_status(status.value()),
              R"({"listening":true,"elapsedSeconds":12,"localRef":"a/b"})");
}

TEST(ListenStatusRecord, AbsentLocalRefIsEmptyAndExtraKeysAreDropped) {
    const auto status = read_listen_status(R"({"listening":false,"elapsedSeconds":0,"x":[1,{}]})");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(write_listen_status(status.value()),
              R"({"listening":false,"elapsedSeconds":0,"localRef":""})");
}

TEST(EngineRecords, RefuseWhatIsNotExactlyOneValidRecord) {
    // localRef may be absent but not null, and the last entries are a value followed by stray
    // text, an unclosed object, an array and empty text.
    const char* refused[] = {
        R"({"elapsedSeconds":0})",                                      // listening missing
        R"({"listening":false})",                                       // elapsedSeconds missing
        R"({"listening":1,"elapsedSeconds":0})",                        // wrong kind
        R"({"listening":false,"elapsedSeconds":-1})",                   // negative
        R"({"listening":false,"elapsedSeconds":1.5})",                  // fraction
        R"({"listening":false,"elapsedSeconds":1e2})",                  // exponent
        R"({"listening":false,"elapsedSeconds":18446744073709551616})", // beyond 64 bits
        R"({"listening":false,"elapsedSeconds":0,"localRef":null})",
        R"({"listening":false,"elapsedSeconds":0,"listening":true})", // duplicate key
        R"({"listening":false,"elapsedSeconds":0} {})",               // a second value
        R"({"listening":false,"elapsedSeconds":0}x)",
        R"({"listening":false,"elapsedSeconds":0)", // cut by the buffer
        R"([])",
        "",
    };
    for (const char* text : refused) {
        const auto status = read_listen_status(text);
        EXPECT_FALSE(status) << text;
        // Every refusal must also carry a non-empty message.
        if (!status) {
            EXPECT_FALSE(status.error().empty());
        }
    }
    // Whitespace around the single value is allowed, and 18446744073709551615, the largest 64-bit
    // unsigned value, is kept exactly; the refused case above is one more than that.
    const auto padded =
        read_listen_status(" \n{\"listening\":false,\"elapsedSeconds\":18446744073709551615}\t");
    ASSERT_TRUE(padded) << padded.error();
    EXPECT_EQ(padded->elapsed_seconds, 18446744073709551615ull);
}

TEST(ListenResultRecord, EveryKeyIsRequired) {
    const std::string idle =
        R"({"byteSize":0,"contentType":"audio\/wav","filename":"mirvo.wav","durationSeconds":0,"localRef":""})";
    // Here the keys arrive in the reverse of the written order. All five are needed: dropping
    // byteSize is refused with a message naming that key.
    const auto result = read_listen_result(idle);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(
        write_listen_result(result.value()),
        R"({"localRef":"","durationSeconds":0,"filename":"mirvo.wav","contentType":"audio/wav","byteSize":0})");

    const auto missing = read_listen_result(
        R"({"contentType":"audio\/wav","filename":"mirvo.wav","durationSeconds":0,"localRef":""})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("byteSize"), std::string::npos) << missing.error();
}

TEST(RotateChunkResultRecord, IndexAbsentOrNullIsNullAndLimitedTo32Bits) {
    struct Case {
        const char* text;
        const char* written; // null when refused
    };
    // index may be absent or null and is then written as null. It must fit 32 bits, so 4294967295
    // passes and 4294967296 is refused. ready gets no such leniency: absent or null is refused.
    const Case cases[] = {
        {R"({"ready":false})", R"({"index":null,"ready":false})"},
        {R"({"ready":false,"index":null})", R"({"index":null,"ready":false})"},
        {R"({"ready":true,"index":4294967295})", R"({"index":4294967295,"ready":true})"},
        {R"({"index":4294967296,"ready":true})", nullptr},
        {R"({"index":3})", nullptr},
        {R"({"index":3,"ready":null})", nullptr},
    };
    for (const Case& c : cases) {
        const auto result = read_rotate_chunk_result(c.text);
        if (c.written == nullptr) {
            EXPECT_FALSE(result) << c.text;
            continue;
        }
        ASSERT_TRUE(result) << c.text << ": " << result.error();
        EXPECT_EQ(write_rotate_chunk_result(result.value()), c.written);
    }
}

TEST(LocalChunkList, KeepsTheEnginesOrderAndRefusesABadElement) {
    // The engine's element order (2 before 1) is kept rather than sorted by index, and the extra
    // key in the first element is dropped.
    const auto chunks = read_local_chunks(
        R"([{"durationSeconds":600,"byteSize":9,"contentType":"audio\/mp4","filename":"chunk-002.m4a","index":2,"extra":true},)"
        R"({"index":1,"filename":"chunk-001.m4a","contentType":"audio\/mp4","byteSize":8,"durationSeconds":5}])");
    ASSERT_TRUE(chunks) << chunks.error();
    EXPECT_EQ(
        write_local_chunks(chunks.value()),
        R"([{"index":2,"filename":"chunk-002.m4a","contentType":"audio/mp4","byteSize":9,"durationSeconds":600},)"
        R"({"index":1,"filename":"chunk-001.m4a","contentType":"audio/mp4","byteSize":8,"durationSeconds":5}])");

    const auto empty = read_local_chunks("[]");
    ASSERT_TRUE(empty);
    EXPECT_EQ(write_local_chunks(empty.value()), "[]");

    // One element missing durationSeconds, or holding a null index, refuses the whole list; an
    // object given where the list should be is refused too.
    EXPECT_FALSE(
        read_local_chunks(R"([{"index":1,"filename":"a","contentType":"b","byteSize":1}])"));
    EXPECT_FALSE(read_local_chunks(
        R"([{"index":null,"filename":"a","contentType":"b","byteSize":1,"durationSeconds":0}])"));
    EXPECT_FALSE(read_local_chunks(R"({"index":1})"));
}

} // namespace
} // namespace mirvo::plugin
