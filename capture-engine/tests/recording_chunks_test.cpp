// A real recording through the C functions: rotated while it runs, then prepared and listed.
#include "audio_test_support.hpp"
#include "mirvo_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mirvo {
namespace {

TEST(RecordingChunks, RotationConvertsThePairAndPrepareCutsTheRestAfterIt) {
    const auto root = test::freshFolder("rotate-convert");
    char err[1024] = {};
    ASSERT_EQ(mirvo_start_listen(root.c_str(), "call", err, sizeof err), 0) << err;
    const auto folder = root / "call";
    // On a loaded machine the first samples can take a while to arrive.
    const auto micHolds = [&](double seconds) {
        return test::eventually(
            [&] { return test::readWav(folder / "mic.wav").seconds() > seconds; });
    };
    ASSERT_TRUE(micHolds(1.0));

    char out[65536] = {};
    ASSERT_EQ(mirvo_rotate_listen_chunk(out, sizeof out, err, sizeof err), 0) << err;
    EXPECT_EQ(nlohmann::json::parse(out), nlohmann::json::parse(R"({"index":0,"ready":true})"));
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "chunk-000.m4a"));

    ASSERT_TRUE(micHolds(1.0));
    ASSERT_EQ(mirvo_stop_listen(out, sizeof out, err, sizeof err), 0) << err;
    ASSERT_EQ(mirvo_prepare_chunks(folder.c_str(), err, sizeof err), 0) << err;
    ASSERT_EQ(mirvo_list_chunks(folder.c_str(), out, sizeof out, err, sizeof err), 0);
    const auto chunks = nlohmann::json::parse(out);
    ASSERT_EQ(chunks.size(), 2u) << out;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i]["index"], i);
        EXPECT_EQ(chunks[i]["contentType"], "audio/mp4");
        EXPECT_GT(chunks[i]["byteSize"].get<std::uint64_t>(), 0u);
    }
    // Nothing is running any more: a further rotation rotates nothing.
    ASSERT_EQ(mirvo_rotate_listen_chunk(out, sizeof out, err, sizeof err), 0) << err;
    EXPECT_EQ(nlohmann::json::parse(out), nlohmann::json::parse(R"({"index":null,"ready":false})"));
    mirvo_discard_local(folder.c_str(), err, sizeof err);
    EXPECT_FALSE(std::filesystem::exists(folder));
}

} // namespace
} // namespace mirvo
