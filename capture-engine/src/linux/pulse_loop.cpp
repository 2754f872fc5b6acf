#include "pulse_loop.hpp"

#include <poll.h>
#include <pulse/mainloop.h>

namespace mirvo {

std::unique_ptr<PulseLoop> PulseLoop::create() {
    std::unique_ptr<PulseLoop> loop(new PulseLoop());
    loop->loop_ = pa_mainloop_new();
    if (loop->loop_ == nullptr) {
        return nullptr;
    }
    pa_mainloop_set_poll_func(loop->loop_, &PulseLoop::poll, loop.get());
    return loop;
}

PulseLoop::~PulseLoop() {
    stop();
    pa_mainloop_free(loop_);
}

pa_mainloop_api* PulseLoop::api() {
    return pa_mainloop_get_api(loop_);
}

bool PulseLoop::start() {
    if (thread_.joinable()) {
        return true;
    }
    try {
        thread_ = std::thread([this] {
            std::lock_guard held(mutex_);
            pa_mainloop_run(loop_, nullptr);
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void PulseLoop::stop() {
    if (!thread_.joinable()) {
        return;
    }
    {
        std::lock_guard lock(restLock_);
        stopping_ = true;
    }
    restCut_.notify_all();
    {
        std::lock_guard held(mutex_);
        pa_mainloop_quit(loop_, 0);
    }
    thread_.join();
}

void PulseLoop::wait() {
    {
        std::lock_guard lock(restLock_);
        ++waiters_;
    }
    restCut_.notify_all();
    answered_.wait(mutex_);
    --waiters_;
}

int PulseLoop::poll(pollfd* fds, unsigned long count, int timeout, void* data) {
    auto* self = static_cast<PulseLoop*>(data);
    self->mutex_.unlock();
    // What already waits belongs to the turn under way: libpulse takes one read of a socket
    // each turn, so a server that sends its frames through the socket (one that shares no memory
    // with the engine) leaves many waiting, and resting before each would take them far slower
    // than they come. Only a wake from sleep rests.
    int ready = ::poll(fds, count, 0);
    if (ready == 0 && timeout != 0) {
        ready = ::poll(fds, count, timeout);
        const auto rest = self->rest_.load();
        if (ready > 0 && rest.count() > 0) {
            {
                std::unique_lock lock(self->restLock_);
                self->restCut_.wait_for(lock, rest,
                                        [self] { return self->waiters_ > 0 || self->stopping_; });
            }
            // What came during the rest is taken in this turn too.
            const int again = ::poll(fds, count, 0);
            if (again > 0) {
                ready = again;
            }
        }
    }
    self->mutex_.lock();
    return ready;
}

} // namespace mirvo
