// How the capture engine reaches the main thread, where every change of the recording's state
// runs. Whoever registers the engine may hand it the application's own way there; until then the
// main thread is the one that runs the GLib default main context.
#pragma once

#include <functional>

namespace mirvo {

struct MainThreadHook {
    // Queues work on the main thread's loop, always asynchronously; the engine bounds its wait.
    std::function<void(std::function<void()>)> post;
    std::function<bool()> onMainThread;
};

// Replaces the way to the main thread: both members set, or both empty for the default. Meant to
// be called once, at registration, before the engine's first call.
void setMainThreadHook(MainThreadHook hook);

} // namespace mirvo
