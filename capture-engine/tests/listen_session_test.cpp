// The capture session's own logic over a generated tone: the test hands every buffer over with
// its capture time, runs the session's clock, and decides when the system audio's start goes on.
#include "audio_test_support.hpp"
#include "listen_session.hpp"
#include "tone_source.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace mirvo {
namespace {

using namespace std::chrono_literals;
using Stream = test::ToneAudioSource::Stream;
namespace fs = std::filesystem;

constexpr std::size_t kBuffer = 4800; // 100 ms at 48 kHz

// A clock that the test moves, shared with the session.
struct TestClock {
    std::shared_ptr<std::atomic<CaptureClock::rep>> ticks =
        std::make_shared<std::atomic<CaptureClock::rep>>(
            CaptureClock::now().time_since_epoch().count());
    CaptureClock::time_point now() const {
        return CaptureClock::time_point(CaptureClock::duration(ticks->load()));
    }
    void set(CaptureClock::time_point at) { ticks->store(at.time_since_epoch().count()); }
};

struct ToneRecording {
    explicit ToneRecording(SampleFormat microphone = {48000, 1, SampleType::float32},
                           std::chrono::milliseconds drainWait = 0ms)
        : tone(std::make_shared<test::ToneAudioSource>(microphone)) {
        ListenSessionSettings settings;
        settings.drainWait = drainWait;
        settings.clock = [clock = clock] {
            return clock.now();
        };
        session = test::sessionOnTone(tone, settings);
    }
    TestClock clock;
    std::shared_ptr<test::ToneAudioSource> tone;
    std::unique_ptr<MirvoListenSession> session;
    fs::path root = test::freshFolder("tone");

    // Starts at the clock's moment, once the system audio's file is there.
    fs::path start(const std::string& reference) {
        EXPECT_TRUE(session->beginListening(root.string(), reference).ok());
        const auto folder = root / reference;
        EXPECT_TRUE(test::eventually([&] { return fs::exists(folder / "system.wav"); }));
        return folder;
    }
    // Buffers of 100 ms, one after the other from the first one's capture time.
    void deliver(Stream which, int buffers, CaptureClock::time_point first,
                 double frequency = 440) {
        for (int i = 0; i < buffers; ++i) {
            ASSERT_TRUE(tone->deliver(which, kBuffer, first + i * 100ms, frequency));
        }
    }
};

const char* fileOf(Stream which) {
    return which == Stream::microphone ? "mic.wav" : "system.wav";
}

TEST(ListenSession, EachFileBeginsAtTheStartAndPlacesItsFirstFramesByTheirCaptureTime) {
    struct Case {
        const char* what;
        Stream first;                      // delivered first
        std::chrono::milliseconds firstAt; // capture time of its first frame, after the start
        std::chrono::milliseconds otherAt; // the same for the other stream
    };
    const Case cases[] = {
        {"system audio 200 ms after the microphone", Stream::microphone, 0ms, 200ms},
        {"system audio delivered first, captured 50 ms after the microphone", Stream::system, 50ms,
         0ms},
        {"microphone frames captured from 100 ms before the start", Stream::system, 0ms, -100ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToneRecording recording;
        const auto folder = recording.start("aligned");
        const auto start = recording.clock.now();
        const Stream other = c.first == Stream::microphone ? Stream::system : Stream::microphone;
        recording.deliver(c.first, 10, start + c.firstAt);
        recording.deliver(other, 8, start + c.otherAt);
        (void)recording.session->endListening();

        // Silence for the time from the start to the first frame; frames from before the start
        // are not the recording's.
        for (const auto& [which, at, buffers] :
             {std::tuple{c.first, c.firstAt, 10}, std::tuple{other, c.otherAt, 8}}) {
            const auto file = test::readWav(folder / fileOf(which));
            const long lead = static_cast<long>(at.count()) * 48;
            EXPECT_EQ(long(file.mono.size()), buffers * long(kBuffer) + lead) << fileOf(which);
            EXPECT_NEAR(test::firstLoudSample(file.mono), std::max(lead, 0L), 8) << fileOf(which);
        }
    }
}

// A microphone stream can deliver before its record call has returned, so before the pair begins:
// those frames were captured before it, and the file begins at the start all the same (they were
// once placed against the clock's origin, after that much silence).
TEST(ListenSession, FramesDeliveredBeforeThePairBeginsAreKeptFromItsMomentOn) {
    // The stream runs before the pair begins. Frames captured before that moment are not the
    // recording's; a source that makes its frames ahead (a generated one) delivers some that
    // belong after it.
    struct Case {
        const char* name;
        std::chrono::milliseconds early; // capture time of the first frame before the moment
        int buffers;                     // delivered before the pair begins
        long kept;                       // of them in the file, from its first frame
    };
    for (const Case& c : {Case{"captured-before", 100ms, 1, 0}, Case{"made-ahead", 200ms, 6, 4}}) {
        SCOPED_TRACE(c.name);
        ToneRecording recording;
        recording.clock.set(CaptureClock::time_point(2s));
        recording.tone->onRecord = [&](Stream which) {
            if (which == Stream::microphone) {
                recording.deliver(Stream::microphone, c.buffers, recording.clock.now() - c.early);
            }
        };
        const auto folder = recording.start(c.name);
        const auto start = recording.clock.now();
        recording.deliver(Stream::microphone, 10, start + c.kept * 100ms);
        (void)recording.session->endListening();
        const auto mic = test::readWav(folder / "mic.wav");
        EXPECT_EQ(long(mic.mono.size()), (10 + c.kept) * long(kBuffer));
        EXPECT_NEAR(test::firstLoudSample(mic.mono), 0, 8);
    }
}

TEST(ListenSession, RotationsMoveThePairToNumberedFilesAndCountPerRecording) {
    ToneRecording recording;
    const auto folder = recording.start("rotated");
    const auto t0 = recording.clock.now();
    recording.deliver(Stream::microphone, 10, t0);
    recording.clock.set(t0 + 1s);
    const auto first = recording.session->rotateChunk();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->index, 0);
    EXPECT_EQ(first->mic, folder / "mic-000.wav");
    EXPECT_EQ(first->system, folder / "system-000.wav");
    EXPECT_EQ(first->destination, folder / "chunk-000.m4a");
    recording.deliver(Stream::microphone, 5, t0 + 1s);
    recording.clock.set(t0 + 1500ms);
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

// A rotation and a stop wait for the frames captured up to their moment: a buffer that arrives
// meanwhile is cut there, its frames before the moment in the files before, none lost.
TEST(ListenSession, ARotationAndAStopCutTheBuffersThatArriveWhileTheyWaitAtTheirMoment) {
    ToneRecording recording({48000, 1, SampleType::float32}, 10s);
    const auto folder = recording.start("cut");
    const auto t0 = recording.clock.now();
    for (Stream which : {Stream::microphone, Stream::system}) {
        recording.deliver(which, 3, t0);
    }
    // Buffers from 300 ms on, delivered while the session waits; the cut falls 30 ms into them. A
    // stop may end the streams as soon as both have passed its moment, before their last buffer.
    auto lateBuffers = [&](CaptureClock::time_point from) {
        return std::thread([&, from] {
            std::this_thread::sleep_for(100ms);
            for (Stream which : {Stream::microphone, Stream::system}) {
                for (int i = 0; i < 2; ++i) {
                    (void)recording.tone->deliver(which, kBuffer, from + i * 100ms,
                                                  which == Stream::microphone ? 440 : 0);
                }
            }
        });
    };
    recording.clock.set(t0 + 330ms);
    auto late = lateBuffers(t0 + 300ms);
    const auto waitedFrom = std::chrono::steady_clock::now();
    ASSERT_TRUE(recording.session->rotateChunk());
    late.join();
    EXPECT_LT(std::chrono::steady_clock::now() - waitedFrom, 5s) << "the rotation waited it out";
    recording.clock.set(t0 + 550ms);
    auto last = lateBuffers(t0 + 500ms);
    (void)recording.session->endListening();
    last.join();

    for (const char* stream : {"mic", "system"}) {
        SCOPED_TRACE(stream);
        const auto rotated = test::readWav(folder / (std::string(stream) + "-000.wav"));
        const auto current = test::readWav(folder / (std::string(stream) + ".wav"));
        EXPECT_EQ(rotated.mono.size(), 3 * kBuffer + 30 * 48);
        // 170 ms of the two buffers after the rotation, and 50 ms of those before the stop.
        EXPECT_EQ(current.mono.size(), 170u * 48 + 50 * 48);
    }
}

// A microphone whose clock runs 200 ppm fast gives 0.72 s more frames over an hour than the system
// audio: within a pair the files part by as much as its clock has run ahead since the pair began,
// and every rotation begins its pair from the same moment in both again.
TEST(ListenSession, EveryRotatedPairOfAnHourBeginsAlignedWhileTheMicrophoneClockRunsFast) {
    constexpr std::uint32_t kMicRate = 16000;
    constexpr double kFast = 1.0 + 200e-6;
    ToneRecording recording({kMicRate, 1, SampleType::float32}, 10s);
    const auto folder = recording.start("hour");
    const auto t0 = recording.clock.now();
    auto seconds = [](double s) {
        return std::chrono::duration_cast<CaptureClock::duration>(std::chrono::duration<double>(s));
    };
    // Buffers of one second of each stream's clock; the first that begins at or after the
    // marker (seconds after t0) holds a tone, whose capture time it keeps.
    struct Clocked {
        Stream which;
        double secondsPerBuffer;
        std::uint32_t frames;
        std::uint64_t delivered = 0;
        double toneAt = -1;
        double next() const { return static_cast<double>(delivered) * secondsPerBuffer; }
    };
    Clocked mic{Stream::microphone, 1.0 / kFast, kMicRate};
    Clocked system{Stream::system, 1.0, 48000};
    auto deliverOne = [&](Clocked& stream, double marker) {
        const double begins = stream.next();
        const bool tone = begins >= marker && stream.toneAt < 0;
        if (tone) {
            stream.toneAt = begins;
        }
        EXPECT_TRUE(recording.tone->deliver(stream.which, stream.frames, t0 + seconds(begins),
                                            tone ? 440 : 0));
        ++stream.delivered;
    };
    auto onset = [](const fs::path& path, std::uint32_t rate) {
        const auto wav = test::readWavStart(path, 5.0);
        EXPECT_EQ(wav.sampleRate, static_cast<int>(rate)) << path;
        return static_cast<double>(test::firstLoudSample(wav.mono)) / rate;
    };
    double pairBegins = 0;
    for (int index = 0; index < 6; ++index) {
        const double rotation = pairBegins + 600;
        for (Clocked* stream : {&mic, &system}) {
            stream->toneAt = -1;
            while (stream->next() + stream->secondsPerBuffer <= rotation) {
                deliverOne(*stream, pairBegins + 2);
            }
        }
        // The buffers that hold the rotation's moment arrive while it waits for them.
        recording.clock.set(t0 + seconds(rotation));
        std::thread straddling([&] {
            std::this_thread::sleep_for(50ms);
            deliverOne(mic, pairBegins + 2);
            deliverOne(system, pairBegins + 2);
        });
        const auto pair = recording.session->rotateChunk();
        straddling.join();
        ASSERT_TRUE(pair);
        const double micOnset = onset(pair->mic, kMicRate);
        const double systemOnset = onset(pair->system, 48000);
        ASSERT_GE(micOnset, 0);
        ASSERT_GE(systemOnset, 0);
        // The tones lie in the files as far apart as they were captured, but for what the
        // microphone's clock ran ahead in the two seconds before its tone.
        EXPECT_NEAR(micOnset - systemOnset, mic.toneAt - system.toneAt, 0.001) << "pair " << index;
        // Every frame captured in the pair's ten minutes is in it.
        const auto micFrames = test::readWav(pair->mic).mono.size();
        EXPECT_NEAR(static_cast<double>(micFrames) / kMicRate, 600 * kFast, 0.001)
            << "pair " << index;
        fs::remove(pair->mic);
        fs::remove(pair->system);
        pairBegins = rotation;
    }
    (void)recording.session->endListening();
}

// A monitor stream gets only what its sink renders after it joins: the start returns once the
// system stream is made, or after its wait without it (the stream then joins late).
TEST(ListenSession, TheStartReturnsOnceTheSystemStreamIsMadeOrItsWaitHasPassed) {
    struct Case {
        const char* name;
        std::chrono::milliseconds madeAfter; // when the held system start goes on
        std::chrono::milliseconds wait;      // the start's wait for it
        int openedAtReturn;
    };
    for (const Case& c : {Case{"made-within-the-wait", 150ms, 10s, 1},
                          Case{"made-after-the-wait", 300ms, 50ms, 0}}) {
        SCOPED_TRACE(c.name);
        ToneRecording recording;
        ListenSessionSettings settings;
        settings.systemStreamWait = c.wait;
        recording.session = test::sessionOnTone(recording.tone, settings);
        recording.tone->holdSystemStart();
        std::thread release([&] {
            (void)recording.tone->systemStartsWaiting(1, 5s);
            std::this_thread::sleep_for(c.madeAfter);
            recording.tone->releaseSystemStart();
        });
        ASSERT_TRUE(recording.session->beginListening(recording.root.string(), c.name).ok());
        EXPECT_EQ(recording.tone->streamsOpened(Stream::system), c.openedAtReturn);
        release.join();
        EXPECT_TRUE(test::eventually([&] {
            return fs::exists(recording.root / c.name / "system.wav");
        })) << "the late stream joins all the same";
        (void)recording.session->endListening();
    }
}

TEST(ListenSession, ASystemAudioStartThatEndsAfterTheStopLeavesNothingBehind) {
    ToneRecording recording;
    recording.tone->holdSystemStart();
    ASSERT_TRUE(recording.session->beginListening(recording.root.string(), "late").ok());
    const auto folder = recording.root / "late";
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
    ASSERT_TRUE(recording.session->beginListening(recording.root.string(), "first").ok());
    const auto first = recording.root / "first";
    ASSERT_TRUE(recording.tone->systemStartsWaiting(1, 5s));
    (void)recording.session->endListening();
    ASSERT_TRUE(recording.session->beginListening(recording.root.string(), "second").ok());
    const auto second = recording.root / "second";
    ASSERT_TRUE(recording.tone->systemStartsWaiting(2, 5s));
    recording.tone->releaseSystemStart();
    ASSERT_TRUE(test::eventually([&] { return fs::exists(second / "system.wav"); }));
    const auto t0 = recording.clock.now();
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
