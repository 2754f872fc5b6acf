// The permission logic over a scripted authority: denied, undetermined and slow answers, the one
// shareable-content request, and the main-thread hop's time-out.
#include "audio_test_support.hpp"
#include "listen_session.hpp"
#include "main_thread.hpp"
#include "permissions.hpp"
#include "recording_api.hpp"
#include "tone_source.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mirvo {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// How a scripted request answers: now runs the callback inside the request call, before it
// returns; later runs it on its own thread after 300 ms; never stores it and never runs it.
enum class Answer { now, later, never };

// Stands in for the system's permission answers. A test sets the public fields before a request
// and reads the counters afterwards; the counters are atomic because requests can come from
// threads other than the test's.
class ScriptedAuthority final : public PermissionAuthority {
public:
    MicrophoneAuthorization status = MicrophoneAuthorization::authorized;
    Answer microphoneAnswer = Answer::now;
    bool microphoneGranted = true;
    Answer contentAnswer = Answer::now;
    Result<ShareableContent> content = ShareableContent{{AudioDisplay{"speakers"}}};
    std::atomic<int> microphoneRequests{0};
    std::atomic<int> contentRequests{0};

    // Joins every late answer's thread before the members go away, so no 300 ms callback outlives
    // the authority. Stored never-answers are destroyed without running.
    ~ScriptedAuthority() override {
        std::lock_guard lock(mutex_);
        for (auto& thread : late_) {
            thread.join();
        }
    }
    MicrophoneAuthorization microphoneAuthorization() override { return status; }
    void requestMicrophoneAccess(std::function<void(bool)> answer) override {
        ++microphoneRequests;
        // The grant is captured when the request is made, so changing microphoneGranted afterwards
        // does not alter an answer already on its way.
        deliver(microphoneAnswer, [answer, granted = microphoneGranted] { answer(granted); });
    }
    void requestShareableContent(std::function<void(Result<ShareableContent>)> answer) override {
        ++contentRequests;
        // The content is copied into the callback at request time, which lets a test swap the
        // content for the next request without touching a pending answer.
        deliver(contentAnswer, [answer, content = content] { answer(content); });
    }

private:
    // The mutex also guards late_ against the destructor. A now answer runs on the requesting
    // thread while this lock is held.
    void deliver(Answer when, std::function<void()> answer) {
        std::lock_guard lock(mutex_);
        if (when == Answer::now) {
            answer();
        } else if (when == Answer::later) {
            late_.emplace_back([answer] {
                std::this_thread::sleep_for(300ms);
                answer();
            });
        } else {
            unanswered_.push_back(std::move(answer));
        }
    }
    std::mutex mutex_;
    std::vector<std::thread> late_;
    std::vector<std::function<void()>> unanswered_;
};

// Both waits are 100 ms, shorter than the 300 ms delay of Answer::later, so a later answer always
// arrives after SystemPermissions has stopped waiting.
constexpr PermissionWaits kShortWaits{100ms, 100ms};

// Each instance gives a fresh authority and SystemPermissions over it, so counters and caches
// never carry over between cases.
struct Scripted {
    std::shared_ptr<ScriptedAuthority> authority = std::make_shared<ScriptedAuthority>();
    std::shared_ptr<SystemPermissions> permissions =
        std::make_shared<SystemPermissions>(authority, kShortWaits);
};

// Collapses a result to one string, "ok" or the error text, so a case can be checked with one
// comparison.
std::string textOf(const Result<void>& result) {
    return result.ok() ? std::string("ok") : result.error().text;
}

// Denied and restricted fail without asking. Undetermined asks once and still fails when refused,
// never answered, or answered at 300 ms against the 100 ms wait. No case creates the recording
// folder.
TEST(MicrophonePermission, TheStartCheckRefusesUnlessAccessIsGranted) {
    struct Case {
        const char* name;
        MicrophoneAuthorization status;
        Answer answer;
        bool granted;
        int requests;
    };
    const Case cases[] = {
        {"denied", MicrophoneAuthorization::denied, Answer::now, true, 0},
        {"restricted", MicrophoneAuthorization::restricted, Answer::now, true, 0},
        {"refused when asked", MicrophoneAuthorization::notDetermined, Answer::now, false, 1},
        {"never answered", MicrophoneAuthorization::notDetermined, Answer::never, true, 1},
        {"answered too late", MicrophoneAuthorization::notDetermined, Answer::later, true, 1},
    };
    const auto root = test::freshFolder("permission");
    for (const auto& c : cases) {
        Scripted scripted;
        scripted.authority->status = c.status;
        scripted.authority->microphoneAnswer = c.answer;
        scripted.authority->microphoneGranted = c.granted;
        MirvoListenSession session(std::make_shared<PulseAudioSource>(""), scripted.permissions);
        std::string text;
        // Runs the start off the test's initial thread, because that thread counts as the main
        // thread, where an undetermined answer is not waited for. Joining before the checks makes
        // text safe to read.
        std::thread([&] { text = textOf(startListen(session, root.string(), "refused")); }).join();
        EXPECT_EQ(text, "Microphone access was denied.") << c.name;
        EXPECT_EQ(scripted.authority->microphoneRequests.load(), c.requests) << c.name;
        EXPECT_FALSE(std::filesystem::exists(root / "refused")) << c.name;
    }
}

// Run directly on the initial thread, the undetermined status is refused at once and the authority
// is never asked (zero requests).
TEST(MicrophonePermission, OnTheMainThreadAnUndeterminedAnswerIsNotWaitedFor) {
    Scripted scripted;
    scripted.authority->status = MicrophoneAuthorization::notDetermined;
    MirvoListenSession session(std::make_shared<PulseAudioSource>(""), scripted.permissions);
    EXPECT_EQ(textOf(startListen(session, test::freshFolder("main").string(), "x")),
              "Microphone access was denied.");
    EXPECT_EQ(scripted.authority->microphoneRequests.load(), 0);
}

TEST(MicrophonePermission, AnAnswerGrantedInTimeStartsTheRecording) {
    Scripted scripted;
    scripted.authority->status = MicrophoneAuthorization::notDetermined;
    scripted.authority->microphoneAnswer = Answer::now;
    MirvoListenSession session(std::make_shared<PulseAudioSource>(""), scripted.permissions);
    const auto root = test::freshFolder("granted");
    std::string text;
    // The start runs through test::runWithMainLoop, and with the answer granted inside the request
    // the recording starts and ends under its own name.
    test::runWithMainLoop([&] { text = textOf(startListen(session, root.string(), "granted")); });
    EXPECT_EQ(text, "ok");
    EXPECT_TRUE(session.statusDictionary().listening);
    EXPECT_EQ(session.endListening().localRef, "granted");
}

// Three waits, one request: after the first success every further call is served from the kept
// content.
TEST(ShareableContent, TheFirstSuccessIsKeptAndTheSystemIsAskedOnce) {
    Scripted scripted;
    for (int i = 0; i < 3; ++i) {
        auto content = scripted.permissions->shareableContentWaiting(1s);
        ASSERT_TRUE(content.ok());
        EXPECT_EQ(content.value().displays.at(0).sinkName, "speakers");
    }
    EXPECT_EQ(scripted.authority->contentRequests.load(), 1);
}

// An application started at login before its audio server, or while it had no sink, gets the
// system audio in the next recording once a sink is there.
TEST(ShareableContent, AFailureOrAListWithoutASinkIsNotKeptAndTheNextRequestAsksAgain) {
    // The first answer is either a foreign error or content with no displays. Neither is kept, so
    // the next call asks again; that success is then kept, which gives two requests per case.
    const std::vector<Result<ShareableContent>> firstAnswers = {
        foreignError("PulseAudio", 6, "Connection refused"), ShareableContent{}};
    for (const auto& firstAnswer : firstAnswers) {
        Scripted scripted;
        scripted.authority->content = firstAnswer;
        auto first = scripted.permissions->shareableContentWaiting(1s);
        ASSERT_EQ(first.ok(), firstAnswer.ok());
        scripted.authority->content = ShareableContent{{AudioDisplay{"speakers"}}};
        for (int i = 0; i < 2; ++i) {
            auto next = scripted.permissions->shareableContentWaiting(1s);
            ASSERT_TRUE(next.ok());
            EXPECT_EQ(next.value().displays.at(0).sinkName, "speakers");
        }
        EXPECT_EQ(scripted.authority->contentRequests.load(), 2);
    }
}

// The callback form starts a request that is never answered. While it is pending, a waiting call
// fails with code 13 and does not ask the authority a second time.
TEST(ShareableContent, WhileTheRequestWaitsForItsAnswerAnotherFails) {
    Scripted pending;
    pending.authority->contentAnswer = Answer::never;
    pending.permissions->shareableContent([](Result<ShareableContent>) {});
    auto whileWaiting = pending.permissions->shareableContentWaiting(1s);
    ASSERT_FALSE(whileWaiting.ok());
    EXPECT_EQ(whileWaiting.error().code, 13);
    EXPECT_EQ(whileWaiting.error().text, "Screen recording permission was already requested.");
    EXPECT_EQ(pending.authority->contentRequests.load(), 1);
}

// The call returns although the microphone answer never comes. The content answer lands after 300
// ms and still fills the cache, so a second call asks for content no more.
TEST(SystemPermissionsRequest, ReturnsAfterBoundedWaitsAndALateAnswerStillFillsTheCache) {
    Scripted scripted;
    scripted.authority->microphoneAnswer = Answer::never;
    scripted.authority->contentAnswer = Answer::later;
    scripted.permissions->requestSystemPermissions();
    EXPECT_EQ(scripted.authority->microphoneRequests.load(), 1);
    EXPECT_EQ(scripted.authority->contentRequests.load(), 1);
    EXPECT_TRUE(eventually([&] { return scripted.permissions->shareableContentWaiting(1s).ok(); }));
    scripted.permissions->requestSystemPermissions();
    EXPECT_EQ(scripted.authority->contentRequests.load(), 1);
}

// The content answer never comes, so the recording started meanwhile writes mic.wav past one
// second and creates no system.wav.
TEST(SystemPermissionsRequest, ARecordingStartedWhileTheRequestWaitsHoldsTheMicrophoneAlone) {
    Scripted scripted;
    scripted.authority->contentAnswer = Answer::never;
    scripted.permissions->requestSystemPermissions();
    MirvoListenSession session(std::make_shared<PulseAudioSource>(""), scripted.permissions);
    const auto root = test::freshFolder("waiting");
    ASSERT_TRUE(session.beginListening(root.string(), "mic-alone").ok());
    EXPECT_TRUE(
        eventually([&] { return test::readWav(root / "mic-alone" / "mic.wav").seconds() > 1.0; }));
    EXPECT_FALSE(std::filesystem::exists(root / "mic-alone" / "system.wav"));
    (void)session.endListening();
}

TEST(MainThreadHop, RunsOnTheMainThreadAndAtOnceThere) {
    const auto mainThread = std::this_thread::get_id();
    std::thread::id ranOn;
    bool ranAtOnce = false;
    // Called on the initial thread, the work runs before the hop returns, well inside the 100 ms
    // bound.
    EXPECT_TRUE(hopToMainThread([&] { ranAtOnce = true; }, 100ms));
    EXPECT_TRUE(ranAtOnce);
    // From inside runWithMainLoop the hop succeeds, and the work runs on the initial thread's id.
    test::runWithMainLoop(
        [&] { EXPECT_TRUE(hopToMainThread([&] { ranOn = std::this_thread::get_id(); }, 15s)); });
    EXPECT_EQ(ranOn, mainThread);
}

// A hook pair, one function to post work and one to tell the main thread, replaces the default way
// to reach the main thread.
TEST(MainThreadHop, AnInjectedHookIsTheWayToTheMainThread) {
    // The application's main thread: a loop of its own over posted work.
    std::mutex mutex;
    std::condition_variable posted;
    std::deque<std::function<void()>> queue;
    bool done = false;
    std::thread loop([&] {
        std::unique_lock lock(mutex);
        // The loop ends only once done is set and the queue is empty, so work posted before
        // shutdown is still run.
        while (!done || !queue.empty()) {
            posted.wait(lock, [&] { return done || !queue.empty(); });
            while (!queue.empty()) {
                auto work = std::move(queue.front());
                queue.pop_front();
                // The lock is released while work runs so that work posting through the hook,
                // which takes the same mutex, does not deadlock.
                lock.unlock();
                work();
                lock.lock();
            }
        }
    });
    const auto loopThread = loop.get_id();
    setMainThreadHook({[&](std::function<void()> work) {
                           std::lock_guard lock(mutex);
                           queue.push_back(std::move(work));
                           posted.notify_all();
                       },
                       [loopThread] {
                           return std::this_thread::get_id() == loopThread;
                       }});
    // With the hook set, the test's own thread is no longer the main thread.
    EXPECT_FALSE(isMainThread());
    std::thread::id ranOn;
    bool nestedAtOnce = false;
    EXPECT_TRUE(hopToMainThread(
        [&] {
            ranOn = std::this_thread::get_id();
            // On the loop thread the predicate holds, so even a 0 ms hop runs its work at once and
            // returns true.
            nestedAtOnce = hopToMainThread([] {}, 0ms);
        },
        15s));
    EXPECT_EQ(ranOn, loopThread);
    EXPECT_TRUE(nestedAtOnce);
    // The hook is cleared before the loop stops, so no later hop posts to a loop that is gone.
    setMainThreadHook({});
    {
        std::lock_guard lock(mutex);
        done = true;
        posted.notify_all();
    }
    loop.join();
    EXPECT_TRUE(isMainThread()); // the default again: this initial thread, no loop running
}

TEST(MainThreadHop, ATimedOutOperationFailsAndNeverRunsLater) {
    Scripted scripted;
    ListenSessionSettings settings;
    // A 100 ms hop limit, against a main thread that stays blocked in the join below.
    settings.hopTimeout = 100ms;
    MirvoListenSession session(std::make_shared<test::ToneAudioSource>(), scripted.permissions,
                               settings);
    const auto root = test::freshFolder("timed-out");
    std::string started;
    Result<std::string> stopped = std::string();
    std::string status;
    // The main thread is busy (joining) while the calls wait for it.
    std::thread([&] {
        started = textOf(startListen(session, root.string(), "late"));
        stopped = stopListenText(session);
        status = listenStatusText(session);
    }).join();
    // Start and stop both fail with the same time-out text; only the status answers without the
    // main thread.
    EXPECT_EQ(started, "Listen timed out.");
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().text, "Listen timed out.");
    // The status answers anyway, from the calling thread.
    EXPECT_EQ(nlohmann::json::parse(status),
              nlohmann::json::parse(R"({"listening":false,"elapsedSeconds":0,"localRef":""})"));

    // The work queued by the timed-out calls is drained here, and the start still leaves nothing
    // listening and no folder behind.
    test::drainMainContext();
    EXPECT_FALSE(session.statusDictionary().listening);
    EXPECT_FALSE(std::filesystem::exists(root / "late"));
}

} // namespace
} // namespace mirvo
