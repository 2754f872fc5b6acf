// The main thread: the thread that runs the host's event loop, where GTK, WebKit and every handler
// installed on the builder run. This is the one way to reach it and the one test of being on it.
#pragma once

#include <cassert>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>

namespace velomar::host {

// The shape of a main-thread hook handed to a module that must not depend on the host.
using MainThreadPost = std::function<void(std::function<void()> task)>;

// How long a caller on another thread waits for the main thread by default.
inline constexpr std::chrono::milliseconds kMainThreadWait{15000};

bool on_main_thread();

// Queues the task on the main loop. It may run the task at once: on the main thread, and on any
// thread while no loop holds the main context (before the loop runs and after it ends).
void post_to_main_thread(std::function<void()> task);

// Always queues the task on the main loop and returns before it runs, whatever the thread, for a
// module that was promised a post that never runs inline (the capture engine's hook).
void queue_on_main_thread(std::function<void()> task);

// At once when called on the main thread, else queued.
void run_on_main_thread(std::function<void()> task);

// Runs the task on the main thread and waits for its result up to `limit` (at once when called
// there). nullopt when the main thread did not answer in time; the task may still run later, so
// it owns what it uses.
template <class T>
std::optional<T> wait_for_main_thread(std::function<T()> task,
                                      std::chrono::milliseconds limit = kMainThreadWait) {
    if (on_main_thread()) {
        return task();
    }
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    post_to_main_thread([promise, task = std::move(task)] { promise->set_value(task()); });
    if (future.wait_for(limit) != std::future_status::ready) {
        return std::nullopt;
    }
    return future.get();
}

// Debug builds stop in a main-thread-only function that runs elsewhere.
inline void assert_main_thread() {
    assert(on_main_thread() && "called off the main thread");
}

} // namespace velomar::host
