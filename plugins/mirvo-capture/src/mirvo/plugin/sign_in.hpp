// The browser sign-in wait: `login` opens the authorize URL in the system browser and waits for
// the callback URL that the application is handed later; the opened-URL handler passes it over
// through the one pending sign-in slot.
//
// Threads: the slot and its channel are thread-safe. The wait runs on the host's pool for blocking
// work; the handler takes the slot on the main thread. Nobody holds the slot's lock while waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace mirvo::plugin {

inline constexpr const char* kBrowserFailedText = "Could not open the system browser.";
inline constexpr const char* kSignInCancelledText = "Sign-in was cancelled.";
inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";
inline constexpr std::chrono::seconds kSignInWait{300};

namespace detail {
struct SignInChannel;
}

// The sending end of a one-message channel. Dropping it without a send wakes the receiver as
// disconnected.
class SignInSender {
public:
    explicit SignInSender(std::shared_ptr<detail::SignInChannel> channel);
    ~SignInSender();
    SignInSender(SignInSender&&) noexcept = default;
    SignInSender& operator=(SignInSender&&) noexcept;
    SignInSender(const SignInSender&) = delete;
    SignInSender& operator=(const SignInSender&) = delete;

    // Never waits. False (the text discarded) when the receiver is gone or the room is taken.
    bool send(std::string text);

private:
    void disconnect();
    std::shared_ptr<detail::SignInChannel> channel_;
};

// Awake time: a clock that stands still while the computer sleeps. Injectable for tests.
class AwakeClock {
public:
    virtual ~AwakeClock() = default;
    virtual std::chrono::nanoseconds now() const = 0;
    // The longest real wait before now() is read again; a clock whose time a test moves by hand
    // answers a short one.
    virtual std::chrono::nanoseconds recheck_after() const = 0;
};

// CLOCK_MONOTONIC: on Linux it does not advance during suspend.
class MonotonicClock final : public AwakeClock {
public:
    std::chrono::nanoseconds now() const override;
    std::chrono::nanoseconds recheck_after() const override;
};

struct SignInMessage {
    std::string text;
};
struct SignInDisconnected {};
struct SignInTimedOut {};
using SignInReceipt = std::variant<SignInMessage, SignInDisconnected, SignInTimedOut>;

class SignInReceiver {
public:
    explicit SignInReceiver(std::shared_ptr<detail::SignInChannel> channel);
    ~SignInReceiver();
    SignInReceiver(SignInReceiver&&) noexcept = default;
    SignInReceiver(const SignInReceiver&) = delete;
    SignInReceiver& operator=(const SignInReceiver&) = delete;

    // Waits until a message is there, the sender is dropped, or `clock` reaches `deadline`.
    SignInReceipt receive_until(const AwakeClock& clock, std::chrono::nanoseconds deadline);

private:
    std::shared_ptr<detail::SignInChannel> channel_;
};

struct SignInChannelEnds {
    SignInSender sender;
    SignInReceiver receiver;
};
SignInChannelEnds make_sign_in_channel();

struct PendingSignIn {
    std::optional<SignInSender> sender; // the waiting login's; absent when none waits
    std::uint64_t generation = 0;       // raised by every login that installs itself
};

// A slot with its poison-aware lock. A holder that leaves by an exception poisons it for good;
// later holders still get the lock and see the mark.
class PendingSignInCell {
public:
    class Access {
    public:
        Access(PendingSignInCell& cell);
        ~Access();
        Access(const Access&) = delete;
        Access& operator=(const Access&) = delete;

        bool poisoned() const { return poisoned_; }
        PendingSignIn& slot() { return cell_.slot_; }
        PendingSignIn* operator->() { return &cell_.slot_; }

    private:
        PendingSignInCell& cell_;
        std::unique_lock<std::mutex> lock_;
        bool poisoned_;
        int exceptions_at_entry_;
    };

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    PendingSignIn slot_;
};

// The process's one slot, created on first use and never destroyed.
PendingSignInCell& PENDING_SIGN_IN();

// Takes the slot's lock; the access releases it when it goes away.
PendingSignInCell::Access lock_pending_sign_in(PendingSignInCell& cell = PENDING_SIGN_IN());

// Drops the slot's sender when the lock is not poisoned and the slot still carries `generation`.
void clear_pending_sign_in(std::uint64_t generation, PendingSignInCell& cell = PENDING_SIGN_IN());

// Hands `url` to the login that waits now, if any, and empties the slot (generation unchanged).
// Nothing is sent when the lock is poisoned.
void deliver_sign_in_callback(const std::string& url, PendingSignInCell& cell);
void deliver_sign_in_callback(const std::string& url); // the process-wide slot

// Opens a URL in the system browser and answers whether the opener exited with code 0, or the
// system's error text when it could not be started.
struct OpenerResult {
    bool started = false;
    bool succeeded = false;
    std::string error;
};
using BrowserOpener = std::function<OpenerResult(const std::string& url)>;

// `xdg-open` from the search path, started directly with the URL as its one argument; waited for.
OpenerResult open_in_browser(const std::string& url);

struct SignInEnvironment {
    PendingSignInCell* cell = &PENDING_SIGN_IN();
    BrowserOpener opener = open_in_browser;
    std::shared_ptr<const AwakeClock> clock = std::make_shared<MonotonicClock>();
    std::chrono::nanoseconds wait = kSignInWait;
};

// http:// or https://, the scheme's letters in any case.
bool is_browser_url(std::string_view url);

// The whole sign-in wait; blocks. Answers the callback URL, or the failure text.
struct SignInOutcome {
    bool ok = false;
    std::string text; // the callback URL, or the failure text
};
SignInOutcome await_sign_in_callback(const std::string& authorize_url,
                                     const SignInEnvironment& environment = {});

} // namespace mirvo::plugin
