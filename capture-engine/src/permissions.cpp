/*
 * Turns the authority's asynchronous permission answers into bounded waits, and allows one
 * shareable-content request at a time per SystemPermissions. Each answer lands in an AnswerBox
 * that the waiter and the handler share by shared_ptr, so a handler that arrives after the waiter
 * gave up still fills live memory. The screen state sits in a separately shared ScreenPermission
 * under its lock: a cached list answers at once, and a request still waiting for its answer makes
 * later callers fail.
 */
#include "permissions.hpp"

#include "capture_error.hpp"
#include "linux/pulse_permissions.hpp"

#include <condition_variable>

namespace mirvo {
namespace {

// A one-shot answer slot shared between a waiting thread and a late answer handler.
template <class T> struct AnswerBox {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<T> value;

    void fill(T answer) {
        {
            std::lock_guard lock(mutex);
            value.emplace(std::move(answer));
        }
        arrived.notify_all();
    }
    // Empty when the timeout passes with no answer; a box that is already filled answers at once
    // without waiting.
    std::optional<T> waitFor(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, timeout, [&] { return value.has_value(); });
        return value;
    }
};

} // namespace

SystemPermissions::SystemPermissions(std::shared_ptr<PermissionAuthority> authority,
                                     PermissionWaits waits)
    : authority_(std::move(authority)), waits_(waits) {}

MicrophoneAuthorization SystemPermissions::microphoneAuthorization() {
    return authority_->microphoneAuthorization();
}

bool SystemPermissions::requestMicrophoneAccess() {
    auto box = std::make_shared<AnswerBox<bool>>();
    authority_->requestMicrophoneAccess([box](bool granted) { box->fill(granted); });
    // An unanswered request counts as refused; the handler may still fill the box after this
    // returns, and the shared box keeps that write valid.
    return box->waitFor(waits_.microphone).value_or(false);
}

void SystemPermissions::requestSystemPermissions() {
    auto microphone = std::make_shared<AnswerBox<bool>>();
    // Any microphone answer, granted or not, only ends the wait, because the answer itself is not
    // reported.
    authority_->requestMicrophoneAccess([microphone](bool) { microphone->fill(true); });
    (void)microphone->waitFor(waits_.microphone);

    auto screen = std::make_shared<AnswerBox<bool>>();
    shareableContent([screen](const Result<ShareableContent>&) { screen->fill(true); });
    (void)screen->waitFor(waits_.screenCapture);
}

void SystemPermissions::shareableContent(std::function<void(Result<ShareableContent>)> done) {
    std::shared_ptr<const ShareableContent> cached;
    bool askSystem = false;
    {
        // Whether this call is the one that asks is decided under the lock, so two concurrent
        // callers never both reach the authority.
        std::lock_guard lock(screen_->screenPermissionLock);
        cached = screen_->cachedShareableContent;
        if (!cached && !screen_->screenPermissionRequested) {
            screen_->screenPermissionRequested = true;
            askSystem = true;
        }
    }
    // done is called only after the lock is released, so a callback that calls shareableContent
    // again does not deadlock on the non-recursive mutex.
    if (cached) {
        done(*cached);
        return;
    }
    if (!askSystem) {
        done(makeCaptureError(CaptureErrorCode::screenPermissionAlreadyRequested,
                              "Screen recording permission was already requested."));
        return;
    }
    authority_->requestShareableContent(
        [screen = screen_, done = std::move(done)](Result<ShareableContent> answer) {
            // Only a list that holds a sink is kept: an audio server that was not there yet (an
            // application started at login before it) or had no sink is asked again next time.
            {
                std::lock_guard lock(screen->screenPermissionLock);
                if (answer.ok() && !answer.value().displays.empty()) {
                    screen->cachedShareableContent =
                        std::make_shared<const ShareableContent>(answer.value());
                } else {
                    screen->screenPermissionRequested = false;
                }
            }
            done(std::move(answer));
        });
}

Result<ShareableContent>
SystemPermissions::shareableContentWaiting(std::chrono::milliseconds timeout) {
    auto box = std::make_shared<AnswerBox<Result<ShareableContent>>>();
    shareableContent([box](Result<ShareableContent> answer) { box->fill(std::move(answer)); });
    auto answer = box->waitFor(timeout);
    // A timeout leaves the request pending, so later calls fail as already requested until the
    // late answer arrives and either caches the list or clears the flag.
    if (!answer) {
        return makeCaptureError(CaptureErrorCode::screenPermissionAlreadyRequested,
                                "Screen recording permission request timed out.");
    }
    return std::move(*answer);
}

std::shared_ptr<SystemPermissions> systemPermissions() {
    // Lives until the process ends: late answer handlers may still reach it.
    static auto* permissions =
        new std::shared_ptr<SystemPermissions>(std::make_shared<SystemPermissions>(
            std::make_shared<PulsePermissionAuthority>(std::string())));
    return *permissions;
}

} // namespace mirvo
