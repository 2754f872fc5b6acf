#include "main_thread.hpp"

#include <condition_variable>
#include <deque>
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

// Queued work travels through this queue rather than through the main context's own data, so
// that its hand-over is ordered by a lock of ours (the context's own locking is invisible to
// ThreadSanitizer).
struct HopQueue {
    std::mutex mutex;
    std::deque<std::shared_ptr<Hop>> hops;
};

HopQueue& hopQueue() {
    static auto* queue = new HopQueue();
    return *queue;
}

void runHop(Hop& hop) {
    {
        std::lock_guard lock(hop.mutex);
        if (hop.state == Hop::State::withdrawn) {
            return;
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
}

gboolean runQueuedHops(gpointer) {
    for (;;) {
        std::shared_ptr<Hop> hop;
        {
            std::lock_guard lock(hopQueue().mutex);
            if (hopQueue().hops.empty()) {
                return G_SOURCE_REMOVE;
            }
            hop = std::move(hopQueue().hops.front());
            hopQueue().hops.pop_front();
        }
        runHop(*hop);
    }
}

bool glibOnMainThread() {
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

void postOnDefaultContext() {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runQueuedHops, nullptr, nullptr);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

struct HookSlot {
    std::mutex mutex;
    MainThreadHook hook;
};

HookSlot& hookSlot() {
    static auto* slot = new HookSlot();
    return *slot;
}

MainThreadHook currentHook() {
    std::lock_guard lock(hookSlot().mutex);
    return hookSlot().hook;
}

} // namespace

void setMainThreadHook(MainThreadHook hook) {
    assert(bool(hook.post) == bool(hook.onMainThread));
    std::lock_guard lock(hookSlot().mutex);
    hookSlot().hook = std::move(hook);
}

bool isMainThread() {
    const MainThreadHook hook = currentHook();
    return hook.onMainThread ? hook.onMainThread() : glibOnMainThread();
}

bool hopToMainThread(std::function<void()> work, std::chrono::milliseconds timeout) {
    if (isMainThread()) {
        work();
        return true;
    }
    auto hop = std::make_shared<Hop>();
    hop->work = std::move(work);
    {
        std::lock_guard lock(hopQueue().mutex);
        hopQueue().hops.push_back(hop);
    }
    // Whatever the way there, the main thread runs the queue of hops; this lock of ours orders
    // the hand-over for ThreadSanitizer, which sees no loop's own locking.
    const MainThreadHook hook = currentHook();
    if (hook.post) {
        hook.post([] { runQueuedHops(nullptr); });
    } else {
        postOnDefaultContext();
    }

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
