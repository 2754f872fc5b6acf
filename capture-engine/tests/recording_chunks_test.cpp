// A real recording through the C functions: rotated while it runs, then prepared and listed; on a
// disk that fills and frees during the call, and again in a folder that held an older recording.
#include "audio_fixtures.hpp"
#include "audio_test_support.hpp"
#include "chunks.hpp"
#include "mirvo_capture.h"
#include "pending_rotation.hpp"
#include "private_mounts.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

namespace mirvo {
namespace {

using namespace std::chrono_literals;

nlohmann::json rotateNow() {
    char out[1024] = {};
    char err[1024] = {};
    if (mirvo_rotate_listen_chunk(out, sizeof out, err, sizeof err) != 0) {
        return err;
    }
    return nlohmann::json::parse(out);
}

void stopNow() {
    char out[8192] = {};
    char err[1024] = {};
    ASSERT_EQ(mirvo_stop_listen(out, sizeof out, err, sizeof err), 0) << err;
}

// The rotated files of one source (mic or system), then its current one, as they were recorded.
std::vector<std::filesystem::path> recordedFiles(const std::filesystem::path& folder, bool mic) {
    std::vector<std::filesystem::path> files;
    for (std::int64_t index = 0;; ++index) {
        const PendingRotation pair = rotatedPair(folder, index);
        if (!std::filesystem::exists(mic ? pair.mic : pair.system)) {
            break;
        }
        files.push_back(mic ? pair.mic : pair.system);
    }
    files.push_back(folder / (mic ? "mic.wav" : "system.wav"));
    return files;
}

// Where the tone lies in the files played one after the other, in seconds: from its first 10 ms
// block to its last, and the spans (start, length) without it in between. Spans shorter than
// 60 ms are left out: a cycle that PipeWire's server runs late can cost a source up to 43 ms.
struct ToneSpans {
    double first = 0;
    double last = 0;
    std::vector<std::pair<double, double>> gaps;
};

ToneSpans toneSpans(const std::vector<test::WavData>& files) {
    std::vector<bool> loud;
    const std::size_t block = std::size_t(files.front().sampleRate / 100);
    for (const auto& file : files) {
        for (std::size_t at = 0; at + block <= file.mono.size(); at += block) {
            double energy = 0;
            for (std::size_t i = at; i < at + block; ++i) {
                energy += double(file.mono[i]) * file.mono[i];
            }
            loud.push_back(std::sqrt(energy / double(block)) > 0.05);
        }
    }
    const auto seconds = [&](std::vector<bool>::const_iterator at) {
        return double(at - loud.cbegin()) / 100;
    };
    const auto first = std::find(loud.cbegin(), loud.cend(), true);
    const auto last = std::find(loud.crbegin(), loud.crend(), true).base();
    ToneSpans spans{seconds(first), seconds(last), {}};
    for (auto at = std::find(first, last, false); at < last;) {
        const auto end = std::find(at, last, true);
        if (end - at >= 6) {
            spans.gaps.emplace_back(seconds(at), seconds(end) - seconds(at));
        }
        at = std::find(end, last, false);
    }
    return spans;
}

double chunkSeconds(const std::filesystem::path& folder) {
    double total = 0;
    for (const auto& entry : MirvoChunks::listChunks(folder)) {
        total += testing::probeM4a(folder / entry.filename).seconds;
    }
    return total;
}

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

// The disk fills during a call and frees again: the audio of that span is lost as silence of its
// length, the tones before and after it stay in place, every file keeps a readable header, and
// every pair is cut into its chunk once there is room.
TEST(RecordingChunks, AFullDiskLosesOnlyItsSpanAsSilenceAndEveryPairIsCutOnceThereIsRoom) {
    const auto root = test::freshFolder("full-disk");
    test::PrivateMount small;
    MIRVO_MOUNT_OR_SKIP(small.tmpfs(root, 16 << 20));
    char err[1024] = {};
    ASSERT_EQ(mirvo_start_listen(root.c_str(), "call", err, sizeof err), 0) << err;
    const auto folder = root / "call";
    const auto holdTone = [&](const char* name) {
        return test::firstLoudSample(test::readWav(folder / name).mono) >= 0;
    };
    std::thread tones([] {
        test::playTonesTogether({{"micsink", 1000.0, 1}, {"speakers", 440.0, 2}}, 0ms, 8000ms);
    });
    const bool sounding =
        test::eventually([&] { return holdTone("mic.wav") && holdTone("system.wav"); });
    std::this_thread::sleep_for(800ms);
    const auto before = rotateNow();
    std::this_thread::sleep_for(600ms);
    const auto filledAt = std::chrono::steady_clock::now();
    {
        std::ofstream filler(root / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), block.size())) {
        }
    }
    const auto fullAt = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(600ms);
    const auto during = rotateNow();
    std::this_thread::sleep_for(900ms);
    std::filesystem::remove(root / "filler");
    const auto freedAt = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1000ms);
    const auto after = rotateNow();
    std::this_thread::sleep_for(1000ms);
    stopNow();
    tones.join();
    ASSERT_TRUE(sounding) << "the tones never reached the files";
    EXPECT_EQ(before, nlohmann::json::parse(R"({"index":0,"ready":true})"));
    // No header fits on a full disk: nothing is rotated, and the current pair goes on.
    EXPECT_EQ(during, nlohmann::json::parse(R"({"index":null,"ready":false})"));
    EXPECT_EQ(after, nlohmann::json::parse(R"({"index":1,"ready":true})"));

    const double full = std::chrono::duration<double>(freedAt - fullAt).count();
    const double filling = std::chrono::duration<double>(fullAt - filledAt).count();
    double recorded = 0;
    std::vector<double> pairSeconds;
    for (const bool mic : {true, false}) {
        std::vector<test::WavData> files;
        for (const auto& path : recordedFiles(folder, mic)) {
            files.push_back(test::readWav(path));
            ASSERT_TRUE(files.back().readable) << path;
        }
        ASSERT_EQ(files.size(), 3u);
        const ToneSpans spans = toneSpans(files);
        const char* source = mic ? "mic" : "system";
        std::string gaps;
        for (const auto& [at, length] : spans.gaps) {
            gaps += " " + std::to_string(length) + " s at " + std::to_string(at) + " s";
        }
        ASSERT_EQ(spans.gaps.size(), 1u)
            << source << ": the tone, one gap, the tone; gaps:" << gaps;
        const auto [gapAt, gap] = spans.gaps.front();
        EXPECT_GT(gapAt - spans.first, 1.0) << source << ": the tone before the gap";
        EXPECT_GT(spans.last - (gapAt + gap), 1.5) << source << ": the tone after the gap";
        EXPECT_NEAR(gap, full, 0.35 + filling) << source;
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (pairSeconds.size() <= i) {
                pairSeconds.push_back(0);
            }
            pairSeconds[i] = std::max(pairSeconds[i], files[i].seconds());
        }
    }
    ASSERT_EQ(mirvo_prepare_chunks(folder.c_str(), err, sizeof err), 0) << err;
    for (std::int64_t index : {0, 1}) {
        EXPECT_TRUE(std::filesystem::exists(MirvoChunks::chunkURL(folder, index))) << index;
    }
    for (const double seconds : pairSeconds) {
        recorded += seconds;
    }
    EXPECT_NEAR(chunkSeconds(folder), recorded, 0.1);
}

// A new recording in a folder that an older one left, already cut, is cut whole from its own
// start: its files reuse the older ones' names (and, truncated, their inodes).
TEST(RecordingChunks, ANewRecordingInAFolderCutBeforeIsCutFromItsOwnStart) {
    const auto root = test::freshFolder("again");
    const auto folder = root / "call";
    char err[1024] = {};
    double seconds = 0;
    for (const double length : {1.0, 2.5}) {
        ASSERT_EQ(mirvo_start_listen(root.c_str(), "call", err, sizeof err), 0) << err;
        const double already = chunkSeconds(folder);
        ASSERT_TRUE(
            test::eventually([&] { return test::readWav(folder / "mic.wav").seconds() > length; }));
        stopNow();
        seconds = std::max(test::readWav(folder / "mic.wav").seconds(),
                           test::readWav(folder / "system.wav").seconds());
        ASSERT_EQ(mirvo_prepare_chunks(folder.c_str(), err, sizeof err), 0) << err;
        EXPECT_NEAR(chunkSeconds(folder) - already, seconds, 0.1) << length << " s";
    }
}

} // namespace
} // namespace mirvo
