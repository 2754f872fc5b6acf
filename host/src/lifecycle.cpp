// The GTK-free steps of the application's life: run events, event delivery and the setup order.
#include "app_core.hpp"
#include "velomar/host/main_thread.hpp"

#include <cstdio>
#include <cstdlib>

namespace velomar::host::detail {
namespace {

// Prints the message to stderr and ends the process at once with status 101, skipping destructors
// and atexit handlers.
[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

} // namespace

// Plugins see each run event in their registration order, and the application's run handler sees
// it last. Each call gets a fresh handle. This must run on the main thread.
void send_run_event(AppCore& core, const RunEvent& event) {
    assert_main_thread();
    for (auto& plugin : core.plugins) {
        if (plugin.on_event) {
            plugin.on_event(core.handle(), event);
        }
    }
    if (core.handlers.run) {
        core.handlers.run(core.handle(), event);
    }
}

// Pages get the event first, then native listeners get the payload as JSON text. Native listeners
// receive it whatever the target is. The payload is not dumped when no native listener exists.
void deliver_event(AppCore& core, const std::string* target, const std::string& event,
                   const Json& payload) {
    assert_main_thread();
    deliver_to_pages(core, target, event, payload);
    auto natives = core.natives.of(event);
    if (!natives.empty()) {
        std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
        for (auto& listener : natives) {
            listener(text);
        }
    }
}

// The order is plugin setup, window creation, the setup handler, showing, then Ready. So the setup
// handler can reach windows that are created but not yet shown. Any failing setup ends the process
// through fatal.
void run_setup(AppCore& core, const std::function<void()>& create_windows,
               const std::function<void()>& show_windows) {
    assert_main_thread();
    for (auto& plugin : core.plugins) {
        if (plugin.setup) {
            auto result = plugin.setup(core.handle());
            if (!result) {
                fatal("Failed to setup app: " + result.error());
            }
        }
    }
    create_windows();
    if (core.handlers.setup) {
        auto result = core.handlers.setup(core.handle());
        if (!result) {
            fatal("Failed to setup app: " + result.error());
        }
    }
    show_windows();
    send_run_event(core, RunEvent{RunEvent::Kind::Ready, {}, 0});
}

} // namespace velomar::host::detail
