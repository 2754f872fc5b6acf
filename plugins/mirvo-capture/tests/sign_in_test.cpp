/*
 * Tests the sign-in wait against a hand-driven clock and a fake browser opener. Each test starts
 * await_sign_in_callback on its own thread through start_login, which returns only after that
 * login has reached the opener. The test then feeds callbacks with deliver_sign_in_callback,
 * advances the clock to reach the deadline, and inspects the shared PendingSignInCell through
 * lock_pending_sign_in. The last tests run the real open_in_browser against a script on a
 * temporary PATH, and check that the sign-in channel carries a single message.
 */
#include "mirvo/plugin/sign_in.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace mirvo::plugin {
namespace {

using namespace std::chrono_literals;

// Awake time that only moves when the test says so.
class ManualClock final : public AwakeClock {
public:
    // The counter is atomic because the login thread reads it while the test thread advances it.
    std::chrono::nanoseconds now() const override { return std::chrono::nanoseconds(now_.load()); }
    std::chrono::nanoseconds recheck_after() const override { return 2ms; }
    void advance(std::chrono::nanoseconds by) { now_ += by.count(); }

private:
    // Starts at 1'000'000'000 ns, that is one second of awake time.
    std::atomic<std::int64_t> now_{1'000'000'000};
};

// A browser that opens at once and counts how often it was asked.
struct Browser {
    // Counts finished opener calls; start_login polls it to learn that its login has reached the
    // opener.
    std::atomic<int> opened{0};
    // Default answer: the browser started and succeeded, with no error text.
    OpenerResult answer{true, true, {}};
    // Runs inside the opener before the count rises, so a test can act while a login is still in
    // the opener.
    std::function<void()> while_open;
};

struct SignInFixture : ::testing::Test {
    // One slot shared by every login and callback of a test; each environment holds its address.
    PendingSignInCell cell;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<Browser> browser = std::make_shared<Browser>();

    // Builds a fresh environment on each call. The opener holds the shared Browser, so a later
    // change to browser->answer still applies to environments built earlier.
    SignInEnvironment environment() {
        SignInEnvironment env;
        env.cell = &cell;
        env.clock = clock;
        env.opener = [browser = browser](const std::string&) {
            if (browser->while_open) {
                browser->while_open();
            }
            // The count rises only after while_open has finished, so start_login cannot return in
            // the middle of it, for example during the hour-long advance.
            ++browser->opened;
            return browser->answer;
        };
        return env;
    }

    std::future<SignInOutcome> start_login(std::string url = "https://app.example/authorize") {
        // Takes the count before starting, so the wait below sees this login's opener call and not
        // an earlier one.
        const int before = browser->opened.load();
        auto login = std::async(std::launch::async, [this, url, env = environment()] {
            return await_sign_in_callback(url, env);
        });
        // The opener runs after the login has installed itself.
        while (browser->opened.load() == before) {
            std::this_thread::sleep_for(1ms);
        }
        return login;
    }

    // True while a login's sender is still in the cell, meaning no callback has taken it yet.
    bool slot_has_sender() {
        auto access = lock_pending_sign_in(cell);
        return access->sender.has_value();
    }

    // Lets an exception leave the scope while the lock is held; the poisoned-lock test expects
    // this to mark the cell as poisoned.
    void poison() {
        try {
            auto access = lock_pending_sign_in(cell);
            throw std::runtime_error("failure inside the guarded steps");
        } catch (const std::runtime_error&) {
        }
    }
};

// Allows 50 ms of real time; a timeout shows only that the login had not finished yet.
bool still_waiting(std::future<SignInOutcome>& login) {
    return login.wait_for(50ms) == std::future_status::timeout;
}

TEST_F(SignInFixture, SecondLoginCancelsTheFirstAndReceivesTheCallback) {
    auto first = start_login();
    auto second = start_login();
    SignInOutcome cancelled = first.get();
    EXPECT_FALSE(cancelled.ok);
    EXPECT_EQ(cancelled.text, "Sign-in was cancelled.");

    const std::string url = "velomar-mirvo://auth/callback?state=s2&token=t";
    deliver_sign_in_callback(url, cell);
    SignInOutcome received = second.get();
    EXPECT_TRUE(received.ok);
    EXPECT_EQ(received.text, url);
    EXPECT_FALSE(slot_has_sender());
    // Each login that installed itself raised the generation, so two logins leave it at 2.
    EXPECT_EQ(lock_pending_sign_in(cell)->generation, 2u);
}

// A callback that arrives before any login is not kept for later: the login keeps waiting and ends
// only when kSignInWait has passed.
TEST_F(SignInFixture, CallbackWithoutAWaitingLoginReachesNobody) {
    deliver_sign_in_callback("velomar-mirvo://auth/callback?state=early", cell);
    auto login = start_login();
    EXPECT_TRUE(still_waiting(login));
    clock->advance(kSignInWait);
    EXPECT_EQ(login.get().text, "Sign-in was cancelled.");
}

TEST_F(SignInFixture, OnlyTheFirstOfTwoCallbacksIsAnswered) {
    auto login = start_login();
    deliver_sign_in_callback("velomar-mirvo://first", cell);
    // The first callback takes the sender out of the slot, so the second finds nothing to answer.
    EXPECT_FALSE(slot_has_sender());
    deliver_sign_in_callback("velomar-mirvo://second", cell);
    SignInOutcome outcome = login.get();
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.text, "velomar-mirvo://first");
}

TEST_F(SignInFixture, DeadlineCountsAwakeTimeFromTheOpenersExit) {
    // A browser that takes long to open does not eat into the wait.
    browser->while_open = [clock = clock] {
        clock->advance(1h);
    };
    auto login = start_login();
    // The hour spent in the opener does not count. At kSignInWait minus 1 s the login still waits,
    // and the final second ends it.
    clock->advance(kSignInWait - 1s);
    EXPECT_TRUE(still_waiting(login));
    clock->advance(1s);
    SignInOutcome outcome = login.get();
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text, "Sign-in was cancelled.");

    // A callback after the deadline is lost and the slot stays empty.
    EXPECT_FALSE(slot_has_sender());
    deliver_sign_in_callback("velomar-mirvo://late", cell);
    EXPECT_FALSE(slot_has_sender());
}

// Once the lock is poisoned, a new login is refused without calling the opener, so opened stays 1.
// The callback reaches no one, and the generation stays at 1.
TEST_F(SignInFixture, PoisonedLockRefusesLoginAndDeliversNothing) {
    auto login = start_login();
    poison();
    {
        auto access = lock_pending_sign_in(cell);
        EXPECT_TRUE(access.poisoned());
        EXPECT_TRUE(access->sender.has_value());
    }
    SignInOutcome refused = await_sign_in_callback("https://app.example/a", environment());
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "poisoned lock: another task failed inside");
    EXPECT_EQ(browser->opened.load(), 1);

    // The waiting login gets nothing and ends by its own deadline; the slot is left as it was.
    deliver_sign_in_callback("velomar-mirvo://auth/callback", cell);
    EXPECT_TRUE(still_waiting(login));
    clock->advance(kSignInWait);
    EXPECT_EQ(login.get().text, "Sign-in was cancelled.");
    auto access = lock_pending_sign_in(cell);
    EXPECT_TRUE(access.poisoned());
    EXPECT_TRUE(access->sender.has_value());
    EXPECT_EQ(access->generation, 1u);
}

TEST_F(SignInFixture, OnlyHttpAndHttpsUrlsReachTheOpener) {
    auto waiting = start_login();
    // Covers other schemes, text that looks like an option, a leading space, a malformed http form
    // and an empty string. Each is refused before the opener runs and before the pending login is
    // touched.
    const char* refused[] = {"file:///etc/passwd",  "-oProxyCommand=evil", " https://app.example",
                             "httpx://app.example", "http:/app.example",   "",
                             "javascript:alert(1)"};
    for (const char* url : refused) {
        SignInOutcome outcome = await_sign_in_callback(url, environment());
        EXPECT_FALSE(outcome.ok) << url;
        EXPECT_EQ(outcome.text, "Could not open the system browser.") << url;
    }
    EXPECT_EQ(browser->opened.load(), 1);
    EXPECT_TRUE(still_waiting(waiting)); // the older login was not cancelled

    // Scheme matching ignores letter case, so HTTPS and Http are accepted.
    for (const char* url : {"HTTPS://app.example/a", "Http://localhost:3000/", "https://x"}) {
        EXPECT_TRUE(is_browser_url(url)) << url;
    }
    deliver_sign_in_callback("velomar-mirvo://done", cell);
    EXPECT_TRUE(waiting.get().ok);
}

TEST_F(SignInFixture, OpenerFailuresEmptyTheSlot) {
    // When the opener did not start, its own error text becomes the outcome. When it started but
    // failed, a fixed message is used instead. The slot is emptied in both cases.
    browser->answer = OpenerResult{false, false, "No such file or directory"};
    SignInOutcome missing = await_sign_in_callback("https://app.example/a", environment());
    EXPECT_EQ(missing.text, "No such file or directory");
    EXPECT_FALSE(slot_has_sender());

    browser->answer = OpenerResult{true, false, {}};
    SignInOutcome failed = await_sign_in_callback("https://app.example/a", environment());
    EXPECT_EQ(failed.text, "Could not open the system browser.");
    EXPECT_FALSE(slot_has_sender());
}

// The real opener: xdg-open from PATH, the URL as its one argument.
class PathFolder {
public:
    // PATH is reduced to a new temporary folder, so only a script placed there can be found as
    // xdg-open. The destructor restores PATH.
    PathFolder() {
        char pattern[] = "/tmp/sign-in-path-XXXXXX";
        folder_ = mkdtemp(pattern);
        // An unset PATH is saved as an empty string, so the destructor sets PATH to empty rather
        // than unsetting it.
        saved_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", folder_.c_str(), 1);
    }
    ~PathFolder() {
        setenv("PATH", saved_.c_str(), 1);
        std::filesystem::remove_all(folder_);
    }
    void add_opener(const std::string& body) {
        auto path = folder_ / "xdg-open";
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        // owner_all makes the script executable for its owner.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    std::filesystem::path folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    std::string saved_;
};

TEST(BrowserOpener, RunsXdgOpenFromPathWithTheUrlAsItsOneArgument) {
    PathFolder path;
    auto record = path.folder() / "args";
    // The script writes its argument count and its first argument, one per line, to the record
    // file.
    path.add_opener("printf '%s\\n' \"$#\" \"$1\" > '" + record.string() + "'");
    // The URL contains &, $( ) and ;. The test expects it to arrive as one unchanged argument with
    // no shell expansion.
    const std::string url = "https://app.example/authorize?a=1&b=$(touch x);c";
    OpenerResult result = open_in_browser(url);
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.succeeded);
    std::ifstream in(record);
    std::string count, argument;
    std::getline(in, count);
    std::getline(in, argument);
    EXPECT_EQ(count, "1");
    EXPECT_EQ(argument, url);
}

TEST(BrowserOpener, ReportsExitStatusAndMissingProgram) {
    PathFolder path;
    // Nothing on PATH is named xdg-open yet, so the opener never starts.
    OpenerResult missing = open_in_browser("https://app.example/");
    EXPECT_FALSE(missing.started);
    EXPECT_EQ(missing.error, "No such file or directory");

    // A non-zero exit status counts as started but not succeeded.
    path.add_opener("exit 4");
    OpenerResult failed = open_in_browser("https://app.example/");
    EXPECT_TRUE(failed.started);
    EXPECT_FALSE(failed.succeeded);
}

TEST(SignInChannel, SendFailsOnceTheReceiverIsGoneOrTheRoomIsTaken) {
    auto ends = make_sign_in_channel();
    // The channel holds one message, so a second send fails while the first is unread. A send also
    // fails once the receiver is destroyed.
    EXPECT_TRUE(ends.sender.send("one"));
    EXPECT_FALSE(ends.sender.send("two"));
    auto other = make_sign_in_channel();
    { SignInReceiver dropped = std::move(other.receiver); }
    EXPECT_FALSE(other.sender.send("late"));
}

} // namespace
} // namespace mirvo::plugin
