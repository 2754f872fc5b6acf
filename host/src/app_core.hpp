// The running application's one record, shared by every AppHandle, WindowHandle and Responder.
// What is fixed at build time and the shared tables may be used from any thread; the lifecycle,
// the page listeners and the platform's part are for the main thread only.
#pragma once

#include "page_events.hpp"
#include "shared_tables.hpp"
#include "velomar/host/app.hpp"

#include <memory>

namespace velomar::host::detail {

// The platform's part: the toolkit's application, web context and windows (linux/platform.hpp).
struct Platform;
struct PlatformDeleter {
    void operator()(Platform* platform) const;
};

struct Handlers {
    CommandHandler app;
    MenuEventHandler menu;
    WindowEventHandler window;
    SetupHandler setup;
    RunEventHandler run;
};

struct Lifecycle {
    bool started = false;
    bool exiting = false;
    int exit_status = 0;
    bool restart_requested = false;
};

struct AppCore {
    // Fixed once built.
    Context context;
    std::vector<Plugin> plugins;
    Handlers handlers;
    std::unique_ptr<Runtime> runtime;
    std::string token; // the embedded page's bridge token
    bool automation = false;
    std::vector<std::string> args; // the program and the URLs to open

    // Any thread.
    ManagedStates states;
    ResourceTable resources;
    NativeListeners natives;

    // Main thread only.
    Lifecycle lifecycle;
    PageListeners page_listeners;
    std::unique_ptr<Platform, PlatformDeleter> platform;

    std::weak_ptr<AppCore> self;
    AppHandle handle() { return AppHandle(self.lock()); }
};

// ---- what the platform offers the GTK-free parts (linux/) ----

// The process's arguments for the toolkit: the program and the URLs to open. Options are left
// out; `automation` tells whether WebDriver's automation flag was among them.
std::vector<std::string> command_line(bool& automation);
// Sets up the toolkit for build(); false without a display. A WebDriver session (`automation`)
// keeps the toolkit's GL, which the web view's compositing draws with.
bool init_toolkit(bool automation);
bool valid_application_id(const std::string& identifier);
// Hands the event to the page listeners of every window, or of the `target` one only.
void deliver_to_pages(AppCore& core, const std::string* target, const std::string& event,
                      const Json& payload);
bool has_window(AppCore& core, const std::string& label);
void quit_event_loop(AppCore& core);
// $XDG_DATA_HOME, or empty.
std::string user_data_dir();

// ---- the GTK-free steps the platform calls ----

// Runs the plugins' on_event hooks, then the application's run-event handler.
void send_run_event(AppCore& core, const RunEvent& event);
// Every event to the page listeners and to the native listeners of its name. Main thread.
void deliver_event(AppCore& core, const std::string* target, const std::string& event,
                   const Json& payload);
// The plugins' setup, then the windows, then the application's setup, then the windows are shown,
// then Ready; a failure ends the process with 101. The windows are shown after the application's
// setup so that they are first drawn with what it adds (the menu bar), at their final size.
void run_setup(AppCore& core, const std::function<void()>& create_windows,
               const std::function<void()>& show_windows);

} // namespace velomar::host::detail
