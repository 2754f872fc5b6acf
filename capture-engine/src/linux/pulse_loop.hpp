// The event thread of a connection to the audio server: libpulse's main loop on a thread of its
// own, behind one lock, as libpulse's threaded loop has it, with one difference: after each wake
// from sleep the thread may rest a while before it takes what came, so that the small fragments a
// server sends as its devices post them are taken many at a time. The rest ends early whenever a
// caller waits for an answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

struct pa_mainloop;
struct pa_mainloop_api;
struct pollfd;

namespace mirvo {

class PulseLoop {
public:
    // Null when libpulse cannot make a loop.
    static std::unique_ptr<PulseLoop> create();
    ~PulseLoop(); // stops the thread
    PulseLoop(const PulseLoop&) = delete;
    PulseLoop& operator=(const PulseLoop&) = delete;

    pa_mainloop_api* api();
    bool start();
    // Not from the event thread.
    void stop();

    // How long the thread rests after a wake; zero (the default) for no rest.
    void setRest(std::chrono::milliseconds rest) { rest_ = rest; }

    // The loop's lock, held by the event thread while it runs callbacks. Recursive.
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    // With the lock held once: releases it until signal() (or a spurious wake), then takes it
    // again. The thread does not rest while anybody waits.
    void wait();
    void signal() { answered_.notify_all(); }

private:
    PulseLoop() = default;
    static int poll(pollfd* fds, unsigned long count, int timeout, void* self);

    pa_mainloop* loop_ = nullptr;
    std::recursive_mutex mutex_;
    std::condition_variable_any answered_;
    std::thread thread_;
    std::atomic<std::chrono::milliseconds> rest_{std::chrono::milliseconds(0)};
    std::atomic<int> waiters_{0};
    std::atomic<bool> stopping_{false};
    std::mutex restLock_;
    std::condition_variable restCut_;
};

} // namespace mirvo
