// The main-thread hop: every change of the capture session's state runs on the main thread,
// reached through the injected hook (mirvo/main_thread_hook.hpp), by default the thread that runs
// the GLib default main context.
#pragma once

#include "capture_error.hpp"
#include "result.hpp"

#include <cassert>
#include <chrono>
#include <functional>
#include <mirvo/main_thread_hook.hpp>
#include <optional>
#include <utility>

namespace mirvo {

inline constexpr std::chrono::milliseconds kMainThreadHopTimeout{15000};

// The hook's answer. Without an injected hook: true on the thread that owns the default main
// context, and on the process's initial thread (where the application's loop runs) while no other
// thread owns it.
bool isMainThread();

// Main-thread-only functions say so in debug builds.
#define MIRVO_ASSERT_MAIN_THREAD() assert(::mirvo::isMainThread() && "main thread only")

// Runs work on the main thread and waits for it. On the main thread it runs at once. Elsewhere it
// is posted through the hook; when it has not begun within the timeout it is withdrawn (it will
// never run) and false is answered. Work that has begun is always waited for, so a caller never
// fails while its work goes on without it.
bool hopToMainThread(std::function<void()> work, std::chrono::milliseconds timeout);

// The operation's own result, or "Listen timed out." when the main thread did not take it up in
// time.
template <class T>
Result<T> runOnMainThread(const std::function<Result<T>()>& operation,
                          std::chrono::milliseconds timeout = kMainThreadHopTimeout) {
    std::optional<Result<T>> box;
    if (!hopToMainThread([&] { box.emplace(operation()); }, timeout)) {
        return makeCaptureError(CaptureErrorCode::listenTimedOut, "Listen timed out.");
    }
    return std::move(*box);
}

} // namespace mirvo
