#include "velomar/host/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace velomar::host {
namespace {

// A FIFO of tasks served by threads. A growing pool starts another thread whenever no thread is
// idle, up to its limit, so long blocking work does not starve the work queued behind it.
class Pool {
public:
    Pool(unsigned min_threads, unsigned max_threads)
        : max_threads_(std::max(min_threads, max_threads)) {
        std::lock_guard lock(mutex_);
        for (unsigned i = 0; i < min_threads; ++i) {
            start_thread_locked();
        }
    }
    ~Pool() { shutdown(); }
    // Runs what is queued, joins the threads, and drops every task posted afterwards (a task of
    // another pool may still post here while the runtime goes away).
    void shutdown() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            threads.swap(threads_);
        }
        wake_.notify_all();
        for (auto& thread : threads) {
            thread.join();
        }
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
    }
    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                return;
            }
            queue_.push_back(std::move(task));
            if (!stopping_ && idle_ < queue_.size() && threads_.size() < max_threads_) {
                start_thread_locked();
            }
        }
        wake_.notify_one();
    }

private:
    void start_thread_locked() {
        threads_.emplace_back([this] { serve(); });
    }
    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (queue_.empty()) {
                return; // stopping and drained
            }
            auto task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            try {
                task();
            } catch (...) {
                // A task's own failure must not end the pool's thread.
            }
            task = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    std::size_t max_threads_;
    bool stopping_ = false;
    bool closed_ = false;
};

} // namespace

struct Runtime::Pools {
    Pool blocking;
    Pool workers;
    Pools(unsigned w, unsigned b) : blocking(1, b), workers(w, w) {}
    // Workers first, while their tasks may still hand work to the blocking pool; continuations
    // that blocking work posts back after that are dropped.
    ~Pools() {
        workers.shutdown();
        blocking.shutdown();
    }
};

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : pools_(std::make_unique<Pools>(std::max(1u, workers), std::max(1u, blocking_threads))) {}

Runtime::~Runtime() = default;

void Runtime::spawn(std::function<void()> task) {
    pools_->workers.post(std::move(task));
}

void Runtime::spawn_blocking(std::function<void()> work) {
    pools_->blocking.post(std::move(work));
}

} // namespace velomar::host
