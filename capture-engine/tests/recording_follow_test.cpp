// The streams follow the server's defaults during a recording: the system audio the default sink,
// the microphone the default source, and a device that goes away and comes back.
#include "audio_test_support.hpp"
#include "listen_session.hpp"
#include "recording_api.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

namespace mirvo {
namespace {

using namespace std::chrono_literals;
using test::eventually;

const double kAlignmentBound = test::alignmentBound();

// Record streams on the named source of the server at the address.
int streamsOn(const std::string& server, const std::string& source) {
    const std::string env = "PULSE_SERVER='" + server + "' ";
    const std::string out = test::commandOutput(
        "i=$(" + env + "pactl list short sources | awk '$2 == \"" + source + "\" {print $1}'); " +
        env + "pactl list short source-outputs | awk -v i=\"$i\" '$2 == i && $3 != \"-\"' | wc -l");
    return std::atoi(out.c_str());
}

// Seconds from the start of the file to the first loud sample at or after `from` seconds.
double onsetAfter(const test::WavData& wav, double from) {
    const auto begin = static_cast<std::size_t>(from * wav.sampleRate);
    if (begin >= wav.mono.size()) {
        return -1;
    }
    const long at = test::firstLoudSample(
        std::vector<float>(wav.mono.begin() + static_cast<long>(begin), wav.mono.end()));
    return at < 0 ? -1 : static_cast<double>(begin + static_cast<std::size_t>(at)) / wav.sampleRate;
}

double frequencyAt(const test::WavData& wav, double at) {
    const long from = static_cast<long>((at + 0.2) * wav.sampleRate);
    return test::zeroCrossingFrequency(wav.mono, wav.sampleRate, from, from + wav.sampleRate / 2);
}

TEST(RecordingFollow, ANewDefaultSinkMidRecordingKeepsSystemAudioContinuousAndAligned) {
    auto modules = test::kTestServerModules;
    modules.push_back("load-module module-null-sink sink_name=headset rate=48000 channels=2");
    test::PrivateAudioServer server(modules);
    auto session = test::sessionOn(server.address());
    const auto root = test::freshFolder("follow");
    ASSERT_TRUE(startListen(*session, root.string(), "call").ok());
    const auto folder = root / "call";
    ASSERT_TRUE(eventually([&] {
        return test::readWav(folder / "mic.wav").seconds() > 0.3 &&
               test::readWav(folder / "system.wav").seconds() > 0.3;
    })) << "a stream never started";

    // The microphone's reference tone beside each output's tone: one before the switch, one after.
    test::playTonesTogether({{"micsink", 1000.0, 1}, {"speakers", 440.0, 2}}, 300ms, 1000ms,
                            server.address());
    test::commandOutput("PULSE_SERVER='" + server.address() + "' pactl set-default-sink headset");
    ASSERT_TRUE(eventually([&] { return streamsOn(server.address(), "headset.monitor") == 1; }))
        << "the system audio did not move to the new default sink";
    EXPECT_TRUE(eventually([&] { return streamsOn(server.address(), "speakers.monitor") == 0; }));
    // An idle monitor delivers its first frames late: the second tone comes once it delivers.
    std::this_thread::sleep_for(2500ms);
    test::playTonesTogether({{"micsink", 1000.0, 1}, {"headset", 660.0, 2}}, 300ms, 1000ms,
                            server.address());
    ASSERT_TRUE(stopListenText(*session).ok());
    EXPECT_TRUE(eventually([&] { return test::recordStreamCount(server.address()) == 0; }));

    const auto mic = test::readWav(folder / "mic.wav");
    const auto system = test::readWav(folder / "system.wav");
    ASSERT_TRUE(mic.readable && system.readable);
    const double mic1 = onsetAfter(mic, 0);
    const double system1 = onsetAfter(system, 0);
    ASSERT_GE(mic1, 0);
    ASSERT_GE(system1, 0);
    const double mic2 = onsetAfter(mic, mic1 + 1.5);
    const double system2 = onsetAfter(system, system1 + 1.5);
    ASSERT_GE(mic2, 0) << "no second microphone tone";
    ASSERT_GE(system2, 0) << "no tone from the new default sink";
    EXPECT_NEAR(system1, mic1, kAlignmentBound) << "first tone: mic " << mic1 << " s";
    EXPECT_NEAR(system2, mic2, kAlignmentBound) << "second tone: mic " << mic2 << " s";
    EXPECT_NEAR(frequencyAt(system, system1), 440.0, 10.0);
    EXPECT_NEAR(frequencyAt(system, system2), 660.0, 10.0);
    EXPECT_NEAR(frequencyAt(mic, mic2), 1000.0, 15.0);
    // The gap while the capture moved is silence of its true length: both files end together.
    EXPECT_NEAR(system.seconds(), mic.seconds(), 0.3);
}

// A tone that plays on the default sink from before the start is in the system file from its
// first frames until the default sink changes; the new sink's tone follows, beside its twin.
TEST(RecordingFollow, AToneFromBeforeTheStartIsKeptUntilTheNewDefaultSinksTone) {
    auto modules = test::kTestServerModules;
    modules.push_back("load-module module-null-sink sink_name=headset rate=48000 channels=2");
    test::PrivateAudioServer server(modules);
    std::thread before([&] {
        test::playTonesTogether({{"speakers", 440.0, 2}}, 0ms, 4000ms, server.address());
    });
    // A null sink that nothing paces renders up to 2 s ahead, and a stream that begins on it plays
    // after that span: by now the tone plays.
    std::this_thread::sleep_for(2500ms);
    auto session = test::sessionOn(server.address());
    const auto root = test::freshFolder("follow-before");
    ASSERT_TRUE(startListen(*session, root.string(), "call").ok());
    std::this_thread::sleep_for(1000ms);
    test::commandOutput("PULSE_SERVER='" + server.address() + "' pactl set-default-sink headset");
    before.join();
    ASSERT_TRUE(eventually([&] { return streamsOn(server.address(), "headset.monitor") == 1; }))
        << "the system audio did not move to the new default sink";
    test::playTonesTogether({{"micsink", 1000.0, 1}, {"headset", 660.0, 2}}, 300ms, 1000ms,
                            server.address());
    ASSERT_TRUE(stopListenText(*session).ok());

    const auto mic = test::readWav(root / "call" / "mic.wav");
    const auto system = test::readWav(root / "call" / "system.wav");
    ASSERT_TRUE(mic.readable && system.readable);
    // The first tone from the system file's first frames (within what its stream takes to start).
    const double first = onsetAfter(system, 0);
    ASSERT_GE(first, 0) << "the tone from before the start is missing";
    EXPECT_LT(first, 0.2);
    EXPECT_NEAR(frequencyAt(system, first), 440.0, 10.0);
    const double mic2 = onsetAfter(mic, 0);
    const double system2 = onsetAfter(system, mic2 - 0.1);
    ASSERT_GE(mic2, 0) << "no microphone tone";
    ASSERT_GE(system2, 0) << "no tone from the new default sink";
    EXPECT_NEAR(system2, mic2, kAlignmentBound) << "second tone: mic " << mic2 << " s";
    EXPECT_NEAR(frequencyAt(system, system2), 660.0, 10.0);
}

// A headset's microphone unplugged and plugged in again: while it is gone the microphone file
// holds silence (never a sink's monitor), and once it is back it records the microphone again,
// while the system file holds the other side of the call throughout.
TEST(RecordingFollow, AMicrophoneThatGoesAndComesBackIsRecordedAgainAfterSilence) {
    test::PrivateAudioServer server(test::kTestServerModules);
    auto session = test::sessionOn(server.address());
    const auto root = test::freshFolder("mic-unplugged");
    ASSERT_TRUE(startListen(*session, root.string(), "call").ok());
    const auto startedAt = std::chrono::steady_clock::now();
    const auto folder = root / "call";
    ASSERT_TRUE(eventually([&] {
        return test::readWav(folder / "mic.wav").seconds() > 0.3 &&
               test::readWav(folder / "system.wav").seconds() > 0.3;
    })) << "a stream never started";
    const std::string pactl = "PULSE_SERVER='" + server.address() + "' pactl ";
    const std::vector<test::Tone> tones = {{"micsink", 1000.0, 1}, {"speakers", 480.0, 2}};
    test::playTonesTogether(tones, 200ms, 600ms, server.address());

    const std::string module = test::commandOutput(
        pactl + "list short modules | awk '/source_name=virtmic/ {print $1; exit}'");
    ASSERT_FALSE(module.empty());
    test::commandOutput(pactl + "unload-module " + module);
    const auto goneAt = std::chrono::steady_clock::now();
    // The other side of the call goes on; the microphone's sink plays too, to nothing.
    test::playTonesTogether(tones, 200ms, 600ms, server.address());
    test::commandOutput(
        pactl +
        "load-module module-remap-source source_name=virtmic master=micsink.monitor "
        "channels=1 >/dev/null && " +
        pactl + "set-default-source virtmic");
    const auto backAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return streamsOn(server.address(), "virtmic") == 1; }, 5s))
        << "the microphone did not come back";
    std::this_thread::sleep_for(300ms);
    test::playTonesTogether(tones, 200ms, 600ms, server.address());
    ASSERT_TRUE(stopListenText(*session).ok());

    const auto mic = test::readWav(folder / "mic.wav");
    const auto system = test::readWav(folder / "system.wav");
    ASSERT_TRUE(mic.readable && system.readable);
    const auto micBursts = test::burstOnsets(mic);
    const auto systemBursts = test::burstOnsets(system);
    ASSERT_EQ(systemBursts.size(), 3u) << "the system file lost the other side of the call: "
                                       << testing::PrintToString(systemBursts);
    ASSERT_EQ(micBursts.size(), 2u) << "the microphone file recorded something while it was gone";
    for (const double onset : systemBursts) {
        EXPECT_NEAR(frequencyAt(system, onset - 0.15), 480.0, 10.0) << "system tone at " << onset;
    }
    const double gone = std::chrono::duration<double>(goneAt - startedAt).count();
    const double back = std::chrono::duration<double>(backAt - startedAt).count();
    EXPECT_LT(micBursts[0], gone);
    EXPECT_GT(micBursts[1], back);
    EXPECT_NEAR(frequencyAt(mic, micBursts[1] - 0.15), 1000.0, 15.0);
    // The microphone's silence is as long as it was gone: its tone lies beside its twin (under
    // PipeWire's server a virtual source made again passes its frames on a cycle apart).
    EXPECT_NEAR(micBursts[1], systemBursts[2], test::onPipeWire() ? 0.1 : kAlignmentBound);
    EXPECT_NEAR(system.seconds(), mic.seconds(), 0.3);
}

} // namespace
} // namespace mirvo
