// The recording functions against the real test audio server.
#include "audio_test_support.hpp"
#include "listen_session.hpp"
#include "mirvo_capture.h"
#include "pending_rotation.hpp"
#include "recording_api.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>

namespace mirvo {
namespace {

using namespace std::chrono_literals;
using test::eventually;

[[maybe_unused]] nlohmann::json statusNow() {
    char out[8192] = {};
    EXPECT_EQ(mirvo_listen_status(out, sizeof out), 0);
    return nlohmann::json::parse(out);
}

std::string stopNow(nlohmann::json* record = nullptr) {
    char out[8192] = {};
    char err[1024] = {};
    EXPECT_EQ(mirvo_stop_listen(out, sizeof out, err, sizeof err), 0) << err;
    if (record != nullptr) {
        *record = nlohmann::json::parse(out);
    }
    return out;
}

int startNow(const std::filesystem::path& root, const char* reference,
             std::string* error = nullptr) {
    char err[1024] = {};
    const int result = mirvo_start_listen(root.c_str(), reference, err, sizeof err);
    if (error != nullptr) {
        *error = err;
    }
    return result;
}

const double kAlignmentBound = test::alignmentBound();

// Both files hold audio. The test server's sources are null sinks' monitors, which deliver nothing
// for up to 2 s after a stream connects; a tone played into micsink before the virtual microphone
// (a remap of its monitor) delivers comes out of it late by the rest of that wait, as no hardware
// source would.
bool bothStreamsRun(const std::filesystem::path& folder) {
    for (const char* name : {"mic.wav", "system.wav"}) {
        std::error_code error;
        if (std::filesystem::file_size(folder / name, error) <= 4096 || error) {
            return false;
        }
    }
    return true;
}

// The tones of one moment sit at the same time in both files of the current pair: at the start,
// where the system audio begins late (through the C functions on the test services' server), and
// after a rotation, where both files reopen apart (on a private server, so the two tone tests
// never play into each other's sinks).
class AlignedTones : public ::testing::TestWithParam<bool> {};

TEST_P(AlignedTones, EachFileHoldsItsOwnToneAndThePairIsAligned) {
    const bool afterRotation = GetParam();
    std::unique_ptr<test::PrivateAudioServer> server;
    std::unique_ptr<MirvoListenSession> session;
    if (afterRotation) {
        server = std::make_unique<test::PrivateAudioServer>(test::kTestServerModules);
        session = test::sessionOn(server->address());
    }
    const auto root = test::freshFolder("tones");
    if (session) {
        ASSERT_TRUE(startListen(*session, root.string(), "tones").ok());
    } else {
        ASSERT_EQ(startNow(root, "tones"), 0);
    }
    const auto folder = root / "tones";
    ASSERT_TRUE(eventually([&] { return bothStreamsRun(folder); })) << "a stream never started";
    if (afterRotation) {
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(session->rotateChunk().has_value());
    }
    test::playTonesTogether({{"micsink", 1000.0, 1}, {"speakers", 440.0, 2}}, 500ms, 2000ms,
                            server ? server->address() : std::string());
    std::string text;
    if (session) {
        auto stopped = stopListenText(*session);
        ASSERT_TRUE(stopped.ok());
        text = stopped.value();
    } else {
        text = stopNow();
    }
    const auto result = nlohmann::json::parse(text);

    EXPECT_EQ(result["localRef"], "tones");
    EXPECT_GE(result["durationSeconds"].get<int>(), 2);
    EXPECT_EQ(result["filename"], "mirvo.wav");
    EXPECT_EQ(result["contentType"], "audio/wav");
    EXPECT_NE(text.find(R"("audio\/wav")"), std::string::npos) << text;
    EXPECT_EQ(result["byteSize"].get<std::int64_t>(), folderByteSize(folder));

    const auto mic = test::readWav(folder / "mic.wav");
    const auto system = test::readWav(folder / "system.wav");
    ASSERT_TRUE(mic.readable && system.readable);
    EXPECT_EQ(system.sampleRate, 48000);
    EXPECT_EQ(system.channels, 2);
    const long micOnset = test::firstLoudSample(mic.mono);
    const long systemOnset = test::firstLoudSample(system.mono);
    ASSERT_GE(micOnset, 0);
    ASSERT_GE(systemOnset, 0);
    const double micAt = static_cast<double>(micOnset) / mic.sampleRate;
    const double systemAt = static_cast<double>(systemOnset) / system.sampleRate;
    EXPECT_NEAR(micAt, systemAt, kAlignmentBound)
        << "mic tone at " << micAt << " s, system tone at " << systemAt << " s";

    const long micFrom = micOnset + mic.sampleRate / 5;
    const long systemFrom = systemOnset + system.sampleRate / 5;
    EXPECT_NEAR(
        test::zeroCrossingFrequency(mic.mono, mic.sampleRate, micFrom, micFrom + mic.sampleRate),
        1000.0, 15.0);
    EXPECT_NEAR(test::zeroCrossingFrequency(system.mono, system.sampleRate, systemFrom,
                                            systemFrom + system.sampleRate),
                440.0, 10.0);
}

INSTANTIATE_TEST_SUITE_P(Recording, AlignedTones, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AfterRotation" : "AtStart"; });

// Sound that begins as the start returns is in both files from its first burst on, though the
// system audio's stream starts after the start returns: on the test services' sinks, idle or
// carrying a call's streams, through the C functions.
TEST(Recording, EveryBurstPlayedFromTheStartReturnsIsInBothFilesBesideItsTwin) {
    const char* sinks = std::getenv("VELOMAR_TEST_SINKS");
    if (sinks != nullptr && std::string(sinks) == "idle") {
        // There the test servers do not play the twins together: under PulseAudio a null sink that
        // nothing paces renders up to 2 s ahead, and a new stream on it plays only after that span
        // (parecord hears the same); under PipeWire's server the system side lies, in some runs,
        // 40 to 60 ms from its twin: a cycle of the sink that the server's times do not show.
        GTEST_SKIP() << "the test servers' idle sinks do not play the twins together";
    }
    constexpr int kBursts = 24;
    const auto root = test::freshFolder("bursts");
    ASSERT_EQ(startNow(root, "bursts"), 0);
    // 60 ms bursts every 250 ms into both sinks at once.
    test::playPatternTogether({{"micsink", 1000.0, 1}, {"speakers", 440.0, 2}},
                              std::chrono::milliseconds(kBursts * 250),
                              [](long frame) { return frame % 12000 < 2880; });
    std::this_thread::sleep_for(300ms);
    stopNow();
    const auto mic = test::readWav(root / "bursts" / "mic.wav");
    const auto system = test::readWav(root / "bursts" / "system.wav");
    ASSERT_TRUE(mic.readable && system.readable);
    const auto micBursts = test::burstOnsets(mic);
    const auto systemBursts = test::burstOnsets(system);
    ASSERT_EQ(micBursts.size(), std::size_t(kBursts));
    ASSERT_EQ(systemBursts.size(), std::size_t(kBursts));
    for (int i = 0; i < kBursts; ++i) {
        EXPECT_NEAR(systemBursts[i], micBursts[i], kAlignmentBound) << "burst " << i;
    }
}

TEST(Recording, StartNamesTheFolderByTheTrimmedReferenceOrANewUuid) {
    const auto root = test::freshFolder("names");
    struct Case {
        const char* reference;
        const char* expected; // null: a new lower-case UUID
    };
    const Case cases[] = {{nullptr, nullptr},
                          {"", nullptr},
                          {" \t\n ", nullptr},
                          {"  call-7 \n", "call-7"},
                          // No-break space, line and paragraph separators, ideographic space.
                          {"\xC2\xA0\xE2\x80\xA8", nullptr},
                          {"\xC2\xA0"
                           "call-8"
                           "\xE2\x80\xA8\xE2\x80\xA9\xE3\x80\x80",
                           "call-8"}};
    for (const auto& c : cases) {
        ASSERT_EQ(startNow(root, c.reference), 0);
        const auto status = statusNow();
        const std::string reference = status["localRef"];
        EXPECT_TRUE(status["listening"].get<bool>());
        if (c.expected != nullptr) {
            EXPECT_EQ(reference, c.expected);
        } else {
            EXPECT_EQ(reference.size(), 36u);
            EXPECT_EQ(reference.find_first_not_of("0123456789abcdef-"), std::string::npos)
                << reference;
        }
        EXPECT_TRUE(std::filesystem::exists(root / reference / "mic.wav")) << reference;
        stopNow();
    }
}

TEST(Recording, ASecondStartFailsAndKeepsTheRunningRecording) {
    const auto root = test::freshFolder("second");
    ASSERT_EQ(startNow(root, "first"), 0);
    std::string error;
    EXPECT_EQ(startNow(root, "second", &error), 1);
    EXPECT_EQ(error, "Already listening.");
    EXPECT_EQ(statusNow()["localRef"], "first");
    EXPECT_FALSE(std::filesystem::exists(root / "second"));
    // A failure still answers 1 when the error buffer cannot take its text.
    EXPECT_EQ(mirvo_start_listen(root.c_str(), "third", nullptr, 0), 1);
    char one[1] = {'x'};
    EXPECT_EQ(mirvo_start_listen(root.c_str(), "third", one, 1), 1);
    EXPECT_EQ(one[0], '\0');
    nlohmann::json result;
    stopNow(&result);
    EXPECT_EQ(result["localRef"], "first");
    EXPECT_GT(result["byteSize"].get<std::int64_t>(), 0);
}

TEST(Recording, BadStartsFailWithTheirTextAndStartNothing) {
    const auto root = test::freshFolder("bad");
    std::ofstream(root / "plain-file") << "x";
    struct Case {
        std::filesystem::path root;
        const char* reference;
        const char* text; // null: any system text
    };
    const Case cases[] = {
        {root / "plain-file", "x", nullptr},
        {root, "../escape", "Invalid localRef."},
        {root, "a/b", "Invalid localRef."},
        {"", "x", "Invalid root folder."},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(startNow(c.root, c.reference, &error), 1) << c.reference;
        if (c.text != nullptr) {
            EXPECT_EQ(error, c.text);
        } else {
            EXPECT_FALSE(error.empty());
        }
        EXPECT_FALSE(statusNow()["listening"].get<bool>());
    }
    EXPECT_FALSE(std::filesystem::exists(root.parent_path() / "escape"));
}

TEST(Recording, StopAndStatusWithoutARecordingAnswerTheEmptyRecords) {
    for (int i = 0; i < 2; ++i) {
        nlohmann::json result;
        stopNow(&result);
        EXPECT_EQ(result, nlohmann::json::parse(
                              R"({"localRef":"","durationSeconds":0,"filename":"mirvo.wav",
                                                    "contentType":"audio/wav","byteSize":0})"));
    }
    EXPECT_EQ(statusNow(),
              nlohmann::json::parse(R"({"listening":false,"elapsedSeconds":0,"localRef":""})"));
    auto rotation = rotateRunningRecording();
    ASSERT_TRUE(rotation.ok());
    EXPECT_FALSE(rotation.value().has_value());
}

TEST(Recording, RotationMovesThePairToNumberedFilesAndReopensIt) {
    const auto root = test::freshFolder("rotate");
    ASSERT_EQ(startNow(root, "r"), 0);
    const auto folder = root / "r";
    ASSERT_TRUE(eventually([&] { return bothStreamsRun(folder); }));
    // A numbered file left from before is replaced.
    std::ofstream(folder / "mic-001.wav") << "stale";
    for (std::int64_t index = 0; index < 2; ++index) {
        // A fresh pair fills at the server's pace (PipeWire's fragments are 400 ms): rotate once
        // both files hold audio.
        ASSERT_TRUE(eventually([&] {
            return test::readWav(folder / "mic.wav").seconds() > 0.1 &&
                   test::readWav(folder / "system.wav").seconds() > 0.1;
        }));
        auto rotation = rotateRunningRecording();
        ASSERT_TRUE(rotation.ok() && rotation.value().has_value());
        const PendingRotation& pair = *rotation.value();
        char name[32];
        std::snprintf(name, sizeof name, "%03d", static_cast<int>(index));
        EXPECT_EQ(pair.index, index);
        EXPECT_EQ(pair.mic, folder / ("mic-" + std::string(name) + ".wav"));
        EXPECT_EQ(pair.system, folder / ("system-" + std::string(name) + ".wav"));
        EXPECT_EQ(pair.destination, folder / ("chunk-" + std::string(name) + ".m4a"));
        EXPECT_GT(test::readWav(pair.mic).seconds(), 0.1) << pair.mic;
        EXPECT_GT(test::readWav(pair.system).seconds(), 0.1) << pair.system;
    }
    EXPECT_TRUE(eventually([&] { return test::readWav(folder / "mic.wav").seconds() > 0.1; }));
    EXPECT_TRUE(eventually([&] { return test::readWav(folder / "system.wav").seconds() > 0.1; }));
    stopNow();
}

TEST(Recording, DiscardStopsTheRecordingOfItsFolderAndDeletesIt) {
    const auto root = test::freshFolder("discard");
    ASSERT_EQ(startNow(root, "gone"), 0);
    ASSERT_EQ(startNow(root, "gone", nullptr), 1);
    char err[16] = "untouched";
    // Another folder leaves the recording running.
    std::filesystem::create_directories(root / "other");
    EXPECT_EQ(mirvo_discard_local((root / "other").c_str(), err, sizeof err), 0);
    EXPECT_FALSE(std::filesystem::exists(root / "other"));
    EXPECT_TRUE(statusNow()["listening"].get<bool>());
    EXPECT_EQ(mirvo_discard_local((root / "gone/").c_str(), err, sizeof err), 0);
    EXPECT_FALSE(statusNow()["listening"].get<bool>());
    EXPECT_FALSE(std::filesystem::exists(root / "gone"));
    EXPECT_EQ(mirvo_discard_local((root / "never-there").c_str(), err, sizeof err), 0);
    EXPECT_EQ(mirvo_discard_local(nullptr, nullptr, 0), 0);
    // A path that names no folder deletes nothing.
    std::filesystem::create_directories(root / "kept");
    for (const auto& path :
         {root.string() + "/kept/..", root.string() + "/kept/.", std::string("/")}) {
        EXPECT_EQ(mirvo_discard_local(path.c_str(), err, sizeof err), 0);
    }
    EXPECT_TRUE(std::filesystem::exists(root / "kept"));
    EXPECT_STREQ(err, "untouched");
}

TEST(Recording, StatusTextIsCutToTheBufferAndStillAnswersZero) {
    const std::string full = R"({"elapsedSeconds":0,"listening":false,"localRef":""})";
    char probe[256] = {};
    ASSERT_EQ(mirvo_listen_status(probe, sizeof probe), 0);
    ASSERT_EQ(nlohmann::json::parse(probe), nlohmann::json::parse(full));
    const std::string text = probe;

    char untouched[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(mirvo_listen_status(nullptr, 16), 0);
    EXPECT_EQ(mirvo_listen_status(untouched, 0), 0);
    EXPECT_EQ(std::string(untouched, 4), "xxxx");
    EXPECT_EQ(mirvo_listen_status(untouched, 1), 0);
    EXPECT_EQ(untouched[0], '\0');
    // One byte too short for the text: it arrives cut by one byte.
    std::vector<char> shortBuffer(text.size(), 'x');
    EXPECT_EQ(
        mirvo_listen_status(shortBuffer.data(), static_cast<std::int32_t>(shortBuffer.size())), 0);
    EXPECT_EQ(std::string(shortBuffer.data()), text.substr(0, text.size() - 1));

    char out[8] = {};
    char err[8] = {};
    EXPECT_EQ(mirvo_stop_listen(out, 1, err, sizeof err), 0);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(mirvo_stop_listen(nullptr, 0, nullptr, 0), 0);
}

// A private server: its record streams are this test's alone.
TEST(Recording, AStopBeforeTheSystemAudioRunsLeavesNothingCapturing) {
    test::PrivateAudioServer server(test::kTestServerModules);
    auto session = test::sessionOn(server.address());
    const auto root = test::freshFolder("late");
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(startListen(*session, root.string(), "late-" + std::to_string(i)).ok());
        ASSERT_TRUE(stopListenText(*session).ok());
    }
    EXPECT_TRUE(eventually([&] { return test::recordStreamCount(server.address()) == 0; }))
        << test::recordStreamCount(server.address());
    // Nothing writes into the stopped folders any more.
    const auto before = folderByteSize(root);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(folderByteSize(root), before);
}

TEST(Recording, CallsFromManyThreadsAtOnceGiveConsistentAnswers) {
    test::PrivateAudioServer server(test::kTestServerModules);
    auto session = test::sessionOn(server.address());
    const auto root = test::freshFolder("threads");
    test::runWithMainLoop([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&, t] {
                std::mt19937 random(static_cast<unsigned>(t));
                for (int i = 0; i < 25; ++i) {
                    switch (random() % 5) {
                    case 0: {
                        auto started = startListen(*session, root.string(), "shared");
                        // "Already listening.", or the folder was deleted by a discard at that
                        // moment.
                        EXPECT_TRUE(started.ok() || started.error().text != "Listen timed out.");
                        break;
                    }
                    case 1: {
                        auto stopped = stopListenText(*session);
                        if (!stopped.ok()) {
                            ADD_FAILURE() << stopped.error().text;
                            break;
                        }
                        const std::string reference =
                            nlohmann::json::parse(stopped.value())["localRef"];
                        EXPECT_TRUE(reference == "shared" || reference.empty()) << stopped.value();
                        break;
                    }
                    case 2: {
                        const auto status = nlohmann::json::parse(listenStatusText(*session));
                        const std::string reference = status["localRef"];
                        EXPECT_EQ(status["listening"].get<bool>(), !reference.empty()) << status;
                        break;
                    }
                    case 3: {
                        auto rotated = session->runOnMainThread<std::optional<PendingRotation>>(
                            [&]() -> Result<std::optional<PendingRotation>> {
                                return session->rotateChunk();
                            });
                        EXPECT_TRUE(rotated.ok()) << rotated.error().text;
                        break;
                    }
                    default:
                        session->discardLocal((root / "shared").string());
                        break;
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_TRUE(stopListenText(*session).ok());
    });
    EXPECT_TRUE(eventually([&] { return test::recordStreamCount(server.address()) == 0; }));
}

} // namespace
} // namespace mirvo
