/*
 * Carries one browser sign-in from opening the authorize URL to receiving the callback URL. A
 * one-shot channel links a sender, parked in the process-wide pending cell, to a receiver that the
 * waiting login blocks on. deliver_sign_in_callback takes the sender out of the cell and sends the
 * URL through it. Each login raises the cell's generation so a finished login clears only its own
 * sender, and replacing the sender wakes the earlier waiter as disconnected. An exception that
 * leaves a locked section poisons the cell; after that it refuses new logins and drops callbacks.
 */
#include "mirvo/plugin/sign_in.hpp"

#include "velomar/support/launcher.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>
#include <time.h>
#include <vector>

namespace mirvo::plugin {

namespace detail {
// Shared through shared_ptr by one sender and one receiver; its fields are read and written only
// under mutex.
struct SignInChannel {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> message;
    bool sent = false; // the one room was used (taken out or not)
    bool sender_alive = true;
    bool receiver_alive = true;
};
} // namespace detail

// ---- channel ----

SignInSender::SignInSender(std::shared_ptr<detail::SignInChannel> channel)
    : channel_(std::move(channel)) {}

SignInSender::~SignInSender() {
    disconnect();
}

// The channel held now is disconnected first, so its receiver wakes as disconnected instead of
// waiting on a sender that is gone.
SignInSender& SignInSender::operator=(SignInSender&& other) noexcept {
    if (this != &other) {
        disconnect();
        channel_ = std::move(other.channel_);
    }
    return *this;
}

void SignInSender::disconnect() {
    if (!channel_) {
        return;
    }
    {
        std::lock_guard lock(channel_->mutex);
        channel_->sender_alive = false;
    }
    // Notifying after the lock is released lets the woken receiver take the mutex at once; after
    // the reset, further disconnects and sends do nothing.
    channel_->changed.notify_all();
    channel_.reset();
}

bool SignInSender::send(std::string text) {
    if (!channel_) {
        return false;
    }
    {
        std::lock_guard lock(channel_->mutex);
        // A second send fails even after the first message was taken out, because sent stays true;
        // a send to a receiver that is gone also fails.
        if (!channel_->receiver_alive || channel_->sent) {
            return false;
        }
        channel_->message = std::move(text);
        channel_->sent = true;
    }
    channel_->changed.notify_all();
    return true;
}

SignInReceiver::SignInReceiver(std::shared_ptr<detail::SignInChannel> channel)
    : channel_(std::move(channel)) {}

SignInReceiver::~SignInReceiver() {
    if (!channel_) {
        return;
    }
    // No notify is needed, since only receive_until waits on the channel; dropping the message
    // discards a text that arrived too late.
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_alive = false;
    channel_->message.reset();
}

SignInReceipt SignInReceiver::receive_until(const AwakeClock& clock,
                                            std::chrono::nanoseconds deadline) {
    std::unique_lock lock(channel_->mutex);
    for (;;) {
        // A message wins over a disconnect, so a sender that sent and then died still delivers.
        if (channel_->message) {
            SignInMessage received{std::move(*channel_->message)};
            channel_->message.reset();
            return received;
        }
        if (!channel_->sender_alive) {
            return SignInDisconnected{};
        }
        const auto now = clock.now();
        // The deadline is on the clock's own scale: with now at 10 s and the deadline at 70 s, one
        // wait lasts at most 60 s or recheck_after, whichever is less, and then the loop looks
        // again.
        if (now >= deadline) {
            return SignInTimedOut{};
        }
        // steady_clock is CLOCK_MONOTONIC, so a real wait stands still during suspend as well.
        channel_->changed.wait_for(lock, std::min(deadline - now, clock.recheck_after()));
    }
}

SignInChannelEnds make_sign_in_channel() {
    auto channel = std::make_shared<detail::SignInChannel>();
    return SignInChannelEnds{SignInSender(channel), SignInReceiver(channel)};
}

std::chrono::nanoseconds MonotonicClock::now() const {
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    // The timespec folded into one nanosecond count.
    return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
}

std::chrono::nanoseconds MonotonicClock::recheck_after() const {
    // With the monotonic clock a wait needs no periodic recheck, so the cap is a full day.
    return std::chrono::hours(24);
}

// ---- slot ----

PendingSignInCell::Access::Access(PendingSignInCell& cell)
    : cell_(cell), lock_(cell.mutex_), poisoned_(cell.poisoned_),
      exceptions_at_entry_(std::uncaught_exceptions()) {}

// The flag is set on the cell, not on the Access, so it outlives this scope; comparing counts
// means exceptions already in flight at entry do not poison it.
PendingSignInCell::Access::~Access() {
    if (std::uncaught_exceptions() > exceptions_at_entry_) {
        cell_.poisoned_ = true;
    }
}

PendingSignInCell& PENDING_SIGN_IN() {
    // Allocated once and never deleted, so the cell is never destroyed at exit.
    static auto* const cell = new PendingSignInCell();
    return *cell;
}

PendingSignInCell::Access lock_pending_sign_in(PendingSignInCell& cell) {
    return PendingSignInCell::Access(cell);
}

void clear_pending_sign_in(std::uint64_t generation, PendingSignInCell& cell) {
    auto access = lock_pending_sign_in(cell);
    // A later login has raised the generation and owns the sender now, so it is left alone: login
    // 3 ending after login 4 began sees generation 4 and clears nothing.
    if (!access.poisoned() && access->generation == generation) {
        access->sender.reset();
    }
}

void deliver_sign_in_callback(const std::string& url, PendingSignInCell& cell) {
    auto access = lock_pending_sign_in(cell);
    if (access.poisoned()) {
        return;
    }
    // The sender is taken out, so a second callback finds nothing to send with.
    std::optional<SignInSender> sender = std::move(access->sender);
    access->sender.reset();
    if (sender) {
        (void)sender->send(url); // a login that already ended discards it
    }
}

void deliver_sign_in_callback(const std::string& url) {
    deliver_sign_in_callback(url, PENDING_SIGN_IN());
}

// ---- opener ----

OpenerResult open_in_browser(const std::string& url) {
    // started tells whether the program launched at all; succeeded holds only when it exits with
    // status 0.
    const auto launch = velomar::support::start_program({"xdg-open", url});
    if (!launch.started()) {
        return OpenerResult{false, false, std::system_category().message(launch.error)};
    }
    const auto status = velomar::support::wait_for_exit(launch.pid);
    return OpenerResult{true, status == 0, {}};
}

// ---- the wait ----

bool is_browser_url(std::string_view url) {
    auto starts_with = [url](std::string_view prefix) {
        return url.size() >= prefix.size() &&
               std::equal(prefix.begin(), prefix.end(), url.begin(), [](char a, char b) {
                   return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
               });
    };
    return starts_with("http://") || starts_with("https://");
}

SignInOutcome await_sign_in_callback(const std::string& authorize_url,
                                     const SignInEnvironment& environment) {
    // Anything but an http or https URL is answered like a browser failure, before the cell is
    // touched.
    if (!is_browser_url(authorize_url)) {
        return {false, kBrowserFailedText};
    }
    PendingSignInCell& cell = *environment.cell;
    auto [sender, receiver] = make_sign_in_channel();

    std::uint64_t generation = 0;
    {
        auto access = lock_pending_sign_in(cell);
        if (access.poisoned()) {
            return {false, kPoisonedLockText};
        }
        // This login's generation; the clear calls below compare against it.
        generation = ++access->generation;
        // The login that waited before wakes at once as disconnected.
        access->sender.reset();
        access->sender.emplace(std::move(sender));
    }

    const OpenerResult opened = environment.opener(authorize_url);
    // Dropping the sender here means a later callback has no channel to reach this abandoned login
    // through.
    if (!opened.started || !opened.succeeded) {
        clear_pending_sign_in(generation, cell);
        // The launcher's error text when the program did not start; the fixed browser text when it
        // ran but failed.
        return {false, opened.started ? std::string(kBrowserFailedText) : opened.error};
    }

    const auto deadline = environment.clock->now() + environment.wait;
    SignInReceipt receipt = receiver.receive_until(*environment.clock, deadline);
    clear_pending_sign_in(generation, cell);
    if (auto* message = std::get_if<SignInMessage>(&receipt)) {
        return {true, std::move(message->text)};
    }
    // A timeout and a disconnect, such as one caused by a newer login, both give the cancelled
    // text.
    return {false, kSignInCancelledText};
}

} // namespace mirvo::plugin
