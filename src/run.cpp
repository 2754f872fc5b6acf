#include "run.hpp"

#include "app_context.hpp"
#include "callback_urls.hpp"
#include "host_shell_app.hpp"
#include "plugins.hpp"
#include "velomar/host/deep_link_plugin.hpp"
#include "window_dock.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <pthread.h>

namespace velomar {
namespace {

constexpr std::size_t kContextStackBytes = 8u * 1024u * 1024u;

[[noreturn]] void stop(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(101);
}

struct ContextJob {
    std::optional<host::Context> context;
    bool failed = false;
};

void* context_thread(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->context = context_thread_body();
    } catch (...) {
        job->failed = true;
    }
    return nullptr;
}

// Runs context_thread_body on a thread of its own with an 8 MiB stack and waits for it.
host::Context build_context() {
    ContextJob job;
    pthread_attr_t attributes;
    pthread_t thread;
    if (pthread_attr_init(&attributes) != 0 ||
        pthread_attr_setstacksize(&attributes, kContextStackBytes) != 0 ||
        pthread_create(&thread, &attributes, context_thread, &job) != 0) {
        stop("unable to create thread with 8MiB stack");
    }
    pthread_setname_np(thread, "velomar-context");
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
    if (job.failed || !job.context) {
        stop("the generated configuration failed while being created");
    }
    return std::move(*job.context);
}

} // namespace

void manage_tray_items(const host::AppHandle& app, std::shared_ptr<TrayMenuItems> items) {
    (void)app.manage(std::move(items));
}

host::Result<void> setup_app(host::AppHandle app) {
    // 1. The window shows in the taskbar.
    set_dock_visible(app, true);
    // 2-7. The application menu, the tray image, items, menu and icon, TrayMenuItems, the first
    // tray refresh.
    if (auto done = shell::setup_menus_and_tray(app, manage_tray_items); !done) {
        return done;
    }
    // 8. The opened-URL listener.
    register_open_url_listener(*deep_link_state(app), app);
    return {};
}

std::shared_ptr<host::DeepLinkState> deep_link_state(const host::AppHandle& app) {
    auto state = app.state<host::DeepLinkState>();
    if (!state) {
        stop("the deep-link plugin is not registered");
    }
    return state;
}

void on_run_event(host::AppHandle app, const host::RunEvent& event) {
    // Every other event is left to the host, so an exit request proceeds.
    if (event.kind == host::RunEvent::Kind::Opened) {
        handle_opened_urls(app, event.urls);
    } else if (event.kind == host::RunEvent::Kind::Reopen) {
        // The launcher started again: the way back to a hidden window where no tray shows.
        show_main_window(app);
    }
}

void run() {
    host::Builder builder = host::default_builder();
    for (auto& plugin : registered_plugins()) {
        builder.plugin(std::move(plugin));
    }
    builder.invoke_handler(shell::app_invoke_handler);
    builder.on_menu_event([](host::AppHandle app, const host::MenuEvent& event) {
        shell::on_app_menu_event(std::move(app), event);
    });
    builder.on_window_event(on_window_event);
    builder.setup(setup_app);
    host::Context context = build_context();
    auto app = builder.build(std::move(context));
    if (!app) {
        stop("error while building Velomar: " + app.error());
    }
    app->run(on_run_event);
}

} // namespace velomar
