// Faults of the audio server and of the process during a recording.
#include "audio_test_support.hpp"
#include "linux/pulse_permissions.hpp"
#include "listen_session.hpp"
#include "mirvo_capture.h"
#include "recording_api.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mirvo {
namespace {

using namespace std::chrono_literals;
using test::eventually;

constexpr const char* kRecorderChild = "VELOMAR_TEST_RECORDER_ROOT";

// As a child of the killed-process test, this executable records until it is killed.
[[maybe_unused]] const bool recorderChild = [] {
    const char* root = std::getenv(kRecorderChild);
    if (root == nullptr) {
        return false;
    }
    char err[1024] = {};
    if (mirvo_start_listen(root, "killed", err, sizeof err) != 0) {
        std::_Exit(3);
    }
    // When the start returned, on the clock every process of the machine shares.
    std::ofstream(std::filesystem::path(root) / "started")
        << std::chrono::steady_clock::now().time_since_epoch().count();
    for (;;) {
        std::this_thread::sleep_for(1s);
    }
}();

using test::sessionOn;

const std::vector<std::string> kSineServerModules = {
    "load-module module-null-sink sink_name=speakers rate=48000 channels=2",
    "load-module module-sine-source source_name=virtmic rate=48000 frequency=1000",
    "set-default-sink speakers",
    "set-default-source virtmic",
};

TEST(RecordingFaults, WithoutAnAudioServerTheStartFailsAndNothingRuns) {
    const auto root = test::freshFolder("no-server");
    auto session = sessionOn("unix:" + (root / "no-such-socket").string());
    auto started = startListen(*session, root.string(), "x");
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().text, "Microphone is not available.");
    EXPECT_FALSE(session->statusDictionary().listening);
    auto stopped = stopListenText(*session);
    ASSERT_TRUE(stopped.ok());
    EXPECT_EQ(nlohmann::json::parse(stopped.value())["localRef"], "");
}

TEST(RecordingFaults, WithoutASinkTheRecordingHoldsTheMicrophoneAlone) {
    if (test::onPipeWire()) {
        GTEST_SKIP() << "PipeWire always offers a sink (its fallback auto_null)";
    }
    test::PrivateAudioServer server(
        {"load-module module-sine-source source_name=virtmic frequency=1000",
         "set-default-source virtmic"});
    const auto root = test::freshFolder("no-sink");
    auto session = sessionOn(server.address());
    ASSERT_TRUE(startListen(*session, root.string(), "mic-only").ok());
    const auto folder = root / "mic-only";
    ASSERT_TRUE(eventually([&] { return test::readWav(folder / "mic.wav").seconds() > 1.5; }));
    EXPECT_TRUE(session->statusDictionary().listening);
    const auto result = session->endListening();
    EXPECT_EQ(result.localRef, "mic-only");
    const auto mic = test::readWav(folder / "mic.wav");
    EXPECT_NEAR(
        test::zeroCrossingFrequency(mic.mono, mic.sampleRate, mic.sampleRate / 2, mic.sampleRate),
        1000.0, 15.0);
    EXPECT_FALSE(std::filesystem::exists(folder / "system.wav"));
}

// A rotation and a stop while the server is away save what was recorded, and the files hold the
// recording's whole time, the span without a server as silence: the duration reported is theirs.
TEST(RecordingFaults, ARotationAndAStopWhileTheServerIsAwayKeepTheRecordingsTimeInItsFiles) {
    test::PrivateAudioServer server(test::kTestServerModules);
    const auto root = test::freshFolder("server-dies");
    auto session = sessionOn(server.address());
    ASSERT_TRUE(startListen(*session, root.string(), "dies").ok());
    const auto startedAt = std::chrono::steady_clock::now();
    const auto folder = root / "dies";
    ASSERT_TRUE(eventually([&] {
        return test::readWav(folder / "mic.wav").seconds() > 0.5 &&
               test::readWav(folder / "system.wav").seconds() > 0.5;
    }));
    server.kill();
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(session->rotateChunk().has_value());
    const double rotated =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
    std::this_thread::sleep_for(1s);
    auto stopped = stopListenText(*session);
    const double recorded =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
    ASSERT_TRUE(stopped.ok());
    const auto result = nlohmann::json::parse(stopped.value());
    EXPECT_EQ(result["localRef"], "dies");
    EXPECT_FALSE(session->statusDictionary().listening);
    for (const char* name : {"mic", "system"}) {
        const auto before = test::readWav(folder / (std::string(name) + "-000.wav"));
        const auto after = test::readWav(folder / (std::string(name) + ".wav"));
        ASSERT_TRUE(before.readable && after.readable) << name;
        EXPECT_NEAR(before.seconds(), rotated, 0.3) << name;
        EXPECT_NEAR(after.seconds(), recorded - rotated, 0.3) << name;
        const double duration = result["durationSeconds"].get<double>();
        const double held = before.seconds() + after.seconds();
        EXPECT_LT(held - duration, 1.0) << name << ": reported " << duration << " s";
        EXPECT_GE(held - duration, -0.3) << name << ": reported " << duration << " s";
    }
}

// Where each burst of at least a tenth of a second begins, in seconds.
std::vector<double> bursts(const test::WavData& wav) {
    return test::burstOnsets(wav, 0.1, 0.1f);
}

double frequencyAt(const test::WavData& wav, double at) {
    const long from = static_cast<long>((at + 0.1) * wav.sampleRate);
    return test::zeroCrossingFrequency(wav.mono, wav.sampleRate, from,
                                       from + wav.sampleRate * 4 / 10);
}

// The audio server killed mid-recording and started again, as after a crash or an update: the
// recording goes on into the same pair, the span without a server as silence in both files.
TEST(RecordingFaults, AServerKilledAndStartedAgainIsRecordedOnIntoTheSamePairAfterSilence) {
    test::PrivateAudioServer server(test::kTestServerModules);
    const auto root = test::freshFolder("server-restarts");
    auto session = sessionOn(server.address());
    ASSERT_TRUE(startListen(*session, root.string(), "restart").ok());
    const auto startedAt = std::chrono::steady_clock::now();
    const auto folder = root / "restart";
    ASSERT_TRUE(eventually([&] {
        return test::readWav(folder / "mic.wav").seconds() > 0.3 &&
               test::readWav(folder / "system.wav").seconds() > 0.3;
    })) << "a stream never started";
    const std::vector<test::Tone> tones = {{"micsink", 1000.0, 1}, {"speakers", 480.0, 2}};
    test::playTonesTogether(tones, 200ms, 600ms, server.address());

    const auto killedAt = std::chrono::steady_clock::now();
    server.kill();
    std::this_thread::sleep_for(1s);
    // A recording that goes on is listening, the server or not.
    const auto away = session->statusDictionary();
    EXPECT_TRUE(away.listening);
    EXPECT_EQ(away.localRef, "restart");
    EXPECT_GE(away.elapsedSeconds, 1u);
    std::this_thread::sleep_for(1s);
    server.start();
    const auto backAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return test::recordStreamCount(server.address()) == 2; }, 5s))
        << "the recording did not come back to the server";
    const double reconnected =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - backAt).count();
    EXPECT_LT(reconnected, 2.0);
    // A fresh null sink renders its first two seconds ahead: the tone plays once it has settled.
    std::this_thread::sleep_for(1500ms);
    const auto secondAt = std::chrono::steady_clock::now();
    test::playTonesTogether(tones, 200ms, 600ms, server.address());
    ASSERT_TRUE(stopListenText(*session).ok());
    const double recorded =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();

    const auto mic = test::readWav(folder / "mic.wav");
    const auto system = test::readWav(folder / "system.wav");
    ASSERT_TRUE(mic.readable && system.readable);
    // One tone before the kill and one after the return in each file, the gap between silent.
    const auto micBursts = bursts(mic);
    const auto systemBursts = bursts(system);
    ASSERT_EQ(micBursts.size(), 2u) << "the microphone file holds no tone after the return, or "
                                    << "more than it played: " << testing::PrintToString(micBursts);
    ASSERT_EQ(systemBursts.size(), 2u)
        << "the system file holds no tone after the return, or "
        << "more than it played: " << testing::PrintToString(systemBursts);
    const double killed = std::chrono::duration<double>(killedAt - startedAt).count();
    for (const double onset : {micBursts[0], systemBursts[0]}) {
        EXPECT_LT(onset, killed);
    }
    // A PipeWire server started again places its first cycles of the two devices apart.
    const double aligned = test::onPipeWire() ? 0.1 : test::alignmentBound();
    // The second tone lies after its play began (a fresh server's sinks start it late), the two
    // files stay aligned across the gap, and both hold the recording's whole time: the gap is as
    // long as the server was away.
    const double second = std::chrono::duration<double>(secondAt - startedAt).count() + 0.2;
    EXPECT_GT(micBursts[1], second - aligned);
    EXPECT_LT(micBursts[1], second + 1.5); // a loaded machine's player starts late
    EXPECT_NEAR(systemBursts[1], micBursts[1], aligned);
    EXPECT_NEAR(frequencyAt(mic, micBursts[1]), 1000.0, 15.0);
    EXPECT_NEAR(frequencyAt(system, systemBursts[1]), 480.0, 10.0);
    const double length = test::onPipeWire() ? 0.45 : 0.3;
    EXPECT_NEAR(mic.seconds(), recorded, length);
    EXPECT_NEAR(system.seconds(), recorded, length);
    // No other pair was made.
    EXPECT_FALSE(std::filesystem::exists(folder / "mic-000.wav"));
}

// A server that shares no memory with its clients (by its own setting or theirs, or over the
// network) sends every fragment through the socket, and each read takes a turn of the event
// thread: the files still keep up with the recording.
TEST(RecordingFaults, OverAServerThatSharesNoMemoryTheFilesKeepUpWithTheRecording) {
    test::PrivateAudioServer server(
        test::onPipeWire() ? test::kTestServerModules : kSineServerModules, {"--disable-shm=yes"});
    const auto root = test::freshFolder("unshared");
    auto session = sessionOn(server.address());
    ASSERT_TRUE(startListen(*session, root.string(), "unshared").ok());
    const auto startedAt = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    const double recorded =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
    ASSERT_TRUE(stopListenText(*session).ok());
    const auto mic = test::readWav(root / "unshared" / "mic.wav");
    const auto system = test::readWav(root / "unshared" / "system.wav");
    ASSERT_TRUE(mic.readable && system.readable);
    EXPECT_GE(mic.seconds(), recorded - 0.3) << "recorded " << recorded << " s";
    EXPECT_GE(system.seconds(), recorded - 0.3) << "recorded " << recorded << " s";
}

TEST(RecordingFaults, AKilledProcessLeavesBothFilesReadableLackingAtMostTheirLastTenthsOfASecond) {
    const auto root = test::freshFolder("killed");
    const std::string variable = std::string(kRecorderChild) + "=" + root.string();
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        envp.push_back(*entry);
    }
    envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=none";
    char* argv[] = {self, filter, nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
    const auto folder = root / "killed";
    // Killed while both files hold two seconds: whatever they held must still read back, and
    // what arrived until the kill must be there too.
    double micBefore = 0;
    double systemBefore = 0;
    const bool running = eventually([&] {
        micBefore = test::readWav(folder / "mic.wav").seconds();
        systemBefore = test::readWav(folder / "system.wav").seconds();
        return micBefore > 2.0 && systemBefore > 2.0;
    });
    const auto killedAt = std::chrono::steady_clock::now();
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(running) << "the recorder did not record";
    std::chrono::steady_clock::rep started = 0;
    std::ifstream(root / "started") >> started;
    const double recorded =
        std::chrono::duration<double>(killedAt - std::chrono::steady_clock::time_point(
                                                     std::chrono::steady_clock::duration(started)))
            .count();
    const auto mic = test::readWav(folder / "mic.wav");
    const auto system = test::readWav(folder / "system.wav");
    ASSERT_TRUE(mic.readable && system.readable);
    EXPECT_GE(mic.seconds(), micBefore);
    EXPECT_GE(system.seconds(), systemBefore);
    // What the server and the files still held at the kill is all that is lost.
    EXPECT_LE(recorded - mic.seconds(), 0.3) << "recorded " << recorded << " s";
    EXPECT_LE(recorded - system.seconds(), 0.3) << "recorded " << recorded << " s";
}

} // namespace
} // namespace mirvo
