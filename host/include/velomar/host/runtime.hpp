// The asynchronous runtime: a small worker pool for command tasks and a separate, larger pool for
// blocking work. A task that waits for blocking work does not hold a worker: the work is handed to
// the blocking pool and its continuation comes back to the worker pool as a new task.
#pragma once

#include "velomar/host/result.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <utility>

namespace velomar::host {

// Text of work that ended by an exception instead of a result.
inline constexpr const char* kTaskFailedText = "task failed abnormally";

class Runtime {
public:
    Runtime(unsigned workers, unsigned blocking_threads);
    ~Runtime(); // finishes queued work, then joins
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Thread-safe. Runs `task` on the worker pool; the handle is not kept.
    void spawn(std::function<void()> task);
    // Thread-safe. Runs `work` on the pool for blocking work.
    void spawn_blocking(std::function<void()> work);

    // Runs `work` on the blocking pool, then `then` with its result as a task on the worker pool.
    // An exception out of `work` becomes the error kTaskFailedText.
    template <class T>
    void run_blocking(std::function<Result<T>()> work, std::function<void(Result<T>)> then) {
        spawn_blocking([this, work = std::move(work), then = std::move(then)]() mutable {
            auto result = std::make_shared<Result<T>>(fail(kTaskFailedText));
            try {
                *result = work();
            } catch (...) {
            }
            spawn([result, then = std::move(then)]() mutable { then(std::move(*result)); });
        });
    }

private:
    struct Pools;
    std::unique_ptr<Pools> pools_;
};

} // namespace velomar::host
