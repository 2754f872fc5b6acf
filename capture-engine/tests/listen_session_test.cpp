// The capture session's own logic over a generated tone: the test hands every buffer over with
// its capture time and decides when the system audio's start goes on.
#include "audio_test_support.hpp"
#include "listen_session.hpp"
#include "tone_source.hpp"

#include <gtest/gtest.h>

namespace mirvo {
namespace {

using namespace std::chrono_literals;
using Stream = test::ToneAudioSource::Stream;
namespace fs = std::filesystem;

constexpr std::size_t kBuffer = 4800; // 100 ms at 48 kHz

struct ToneRecording {
    std::shared_ptr<test::ToneAudioSource> tone = std::make_shared<test::ToneAudioSource>();
    std::unique_ptr<MirvoListenSession> session = test::sessionOnTone(tone);
    fs::path root = test::freshFolder("tone");

    fs::path start(const std::string& reference) {
        EXPECT_TRUE(session->beginListening(root.string(), reference).ok());
        return root / reference;
    }
    // Buffers of 100 ms, one after the other from the first one's capture time.
    void deliver(Stream which, int buffers, CaptureClock::time_point first) {
        for (int i = 0; i < buffers; ++i) {
            ASSERT_TRUE(tone->deliver(which, kBuffer, first + i * 100ms));
        }
    }
};

TEST(ListenSession, TheFileWhoseAudioStartsLaterIsPaddedOrTrimmedToTheSameStart) {
    struct Case {
        const char* what;
        Stream first;                       // delivered first
        std::chrono::milliseconds secondAt; // capture time of the other's first frame
        long padding;                       // frames of silence before the second file's audio
    };
    const Case cases[] = {
        {"system audio 200 ms after the microphone", Stream::microphone, 200ms, 9600},
        {"microphone 50 ms after the system audio", Stream::system, 50ms, 2400},
        {"microphone delivered later but captured 100 ms earlier", Stream::system, -100ms, -4800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToneRecording recording;
        const auto folder = recording.start("aligned");
        ASSERT_TRUE(test::eventually([&] { return fs::exists(folder / "system.wav"); }));
        const Stream second = c.first == Stream::microphone ? Stream::system : Stream::microphone;
        const auto t0 = CaptureClock::now();
        recording.deliver(c.first, 10, t0);
        recording.deliver(second, 8, t0 + c.secondAt);
        (void)recording.session->endListening();

        const auto firstFile =
            test::readWav(folder / (c.first == Stream::microphone ? "mic.wav" : "system.wav"));
        const auto secondFile =
            test::readWav(folder / (second == Stream::microphone ? "mic.wav" : "system.wav"));
        EXPECT_EQ(firstFile.mono.size(), 10 * kBuffer);
        EXPECT_EQ(long(secondFile.mono.size()), 8 * long(kBuffer) + c.padding);
        if (c.padding > 0) {
            EXPECT_NEAR(test::firstLoudSample(secondFile.mono), c.padding, 8);
        }
    }
}

TEST(ListenSession, RotationsMoveThePairToNumberedFilesAndCountPerRecording) {
    ToneRecording recording;
    const auto folder = recording.start("rotated");
    ASSERT_TRUE(test::eventually([&] { return fs::exists(folder / "system.wav"); }));
    const auto t0 = CaptureClock::now();
    recording.deliver(Stream::microphone, 10, t0);
    const auto first = recording.session->rotateChunk();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->index, 0);
    EXPECT_EQ(first->mic, folder / "mic-000.wav");
    EXPECT_EQ(first->system, folder / "system-000.wav");
    EXPECT_EQ(first->destination, folder / "chunk-000.m4a");
    recording.deliver(Stream::microphone, 5, t0 + 1s);
    const auto second = recording.session->rotateChunk();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->index, 1);
    recording.deliver(Stream::microphone, 3, t0 + 1500ms);
    (void)recording.session->endListening();

    EXPECT_EQ(test::readWav(folder / "mic-000.wav").mono.size(), 10 * kBuffer);
    EXPECT_EQ(test::readWav(folder / "mic-001.wav").mono.size(), 5 * kBuffer);
    EXPECT_EQ(test::readWav(folder / "mic.wav").mono.size(), 3 * kBuffer);
    // The system audio ran without frames: each of its files is there, empty.
    for (const char* name : {"system-000.wav", "system-001.wav", "system.wav"}) {
        const auto system = test::readWav(folder / name);
        EXPECT_TRUE(system.readable) << name;
        EXPECT_TRUE(system.mono.empty()) << name;
    }
    EXPECT_FALSE(recording.session->rotateChunk()); // no recording runs

    // A new recording counts its rotations from 0 again.
    const auto next = recording.start("next");
    const auto again = recording.session->rotateChunk();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->index, 0);
    EXPECT_EQ(again->mic, next / "mic-000.wav");
    (void)recording.session->endListening();
}

TEST(ListenSession, ASystemAudioStartThatEndsAfterTheStopLeavesNothingBehind) {
    ToneRecording recording;
    recording.tone->holdSystemStart();
    const auto folder = recording.start("late");
    ASSERT_TRUE(recording.tone->systemStartsWaiting(1, 5s));
    EXPECT_EQ(recording.session->phase(), SessionPhase::listening);
    const ListenResult stopped = recording.session->endListening();
    EXPECT_EQ(stopped.localRef, "late");
    EXPECT_EQ(recording.session->phase(), SessionPhase::idle);
    EXPECT_FALSE(recording.tone->running(Stream::microphone));

    recording.tone->releaseSystemStart();
    ASSERT_TRUE(recording.tone->connectionsDropped(5s)); // the start's task has ended
    EXPECT_EQ(recording.tone->streamsOpened(Stream::system), 0);
    EXPECT_FALSE(fs::exists(folder / "system.wav"));
}

TEST(ListenSession, ALateSystemAudioStartOfAStoppedRecordingDoesNotReachTheNextOne) {
    ToneRecording recording;
    recording.tone->holdSystemStart();
    const auto first = recording.start("first");
    ASSERT_TRUE(recording.tone->systemStartsWaiting(1, 5s));
    (void)recording.session->endListening();
    const auto second = recording.start("second");
    ASSERT_TRUE(recording.tone->systemStartsWaiting(2, 5s));
    recording.tone->releaseSystemStart();
    ASSERT_TRUE(test::eventually([&] { return fs::exists(second / "system.wav"); }));
    const auto t0 = CaptureClock::now();
    recording.deliver(Stream::system, 5, t0);
    recording.deliver(Stream::microphone, 5, t0);
    (void)recording.session->endListening();
    ASSERT_TRUE(recording.tone->connectionsDropped(5s));

    EXPECT_EQ(recording.tone->streamsOpened(Stream::system), 1);
    EXPECT_FALSE(fs::exists(first / "system.wav"));
    EXPECT_EQ(test::readWav(second / "system.wav").mono.size(), 5 * kBuffer);
    EXPECT_EQ(test::readWav(second / "mic.wav").mono.size(), 5 * kBuffer);
}

TEST(ListenSession, AStartWhileRecordingFailsAndAFailedStartLeavesTheSessionIdle) {
    ToneRecording recording;
    recording.start("running");
    const auto again = recording.session->beginListening(recording.root.string(), "other");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text, "Already listening.");
    EXPECT_EQ(recording.session->statusDictionary().localRef, "running");
    (void)recording.session->endListening();

    const auto refused = recording.session->beginListening(recording.root.string(), "a/b");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, "Invalid localRef.");
    EXPECT_EQ(recording.session->phase(), SessionPhase::idle);
    EXPECT_FALSE(recording.session->statusDictionary().listening);
}

} // namespace
} // namespace mirvo
