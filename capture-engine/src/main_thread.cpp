#include "main_thread.hpp"

#include <condition_variable>
#include <glib.h>
#include <memory>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

namespace mirvo {
namespace {

struct Hop {
    enum class State { queued, running, done, withdrawn };
    std::mutex mutex;
    std::condition_variable changed;
    State state = State::queued;
    std::function<void()> work;
};

gboolean runHop(gpointer data) {
    auto& hop = **static_cast<std::shared_ptr<Hop>*>(data);
    {
        std::lock_guard lock(hop.mutex);
        if (hop.state == Hop::State::withdrawn) {
            return G_SOURCE_REMOVE;
        }
        hop.state = Hop::State::running;
    }
    hop.work();
    {
        std::lock_guard lock(hop.mutex);
        hop.state = Hop::State::done;
        hop.work = nullptr;
    }
    hop.changed.notify_all();
    return G_SOURCE_REMOVE;
}

void releaseHop(gpointer data) {
    delete static_cast<std::shared_ptr<Hop>*>(data);
}

} // namespace

bool isMainThread() {
    GMainContext* context = g_main_context_default();
    if (g_main_context_is_owner(context)) {
        return true;
    }
    if (static_cast<pid_t>(syscall(SYS_gettid)) != getpid()) {
        return false;
    }
    // The initial thread counts as the main thread only while no other thread runs the loop.
    if (!g_main_context_acquire(context)) {
        return false;
    }
    g_main_context_release(context);
    return true;
}

bool hopToMainThread(std::function<void()> work, std::chrono::milliseconds timeout) {
    if (isMainThread()) {
        work();
        return true;
    }
    auto hop = std::make_shared<Hop>();
    hop->work = std::move(work);
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runHop, new std::shared_ptr<Hop>(hop), releaseHop);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);

    std::unique_lock lock(hop->mutex);
    const bool began =
        hop->changed.wait_for(lock, timeout, [&] { return hop->state != Hop::State::queued; });
    if (!began && hop->state == Hop::State::queued) {
        hop->state = Hop::State::withdrawn;
        hop->work = nullptr;
        return false;
    }
    hop->changed.wait(lock, [&] { return hop->state == Hop::State::done; });
    return true;
}

} // namespace mirvo
