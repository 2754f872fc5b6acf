/*
 * Gives `AppHandle` its behaviour by forwarding to the shared `AppCore`. Fixed fields are read
 * directly, and the state, resource and native-listener tables are called directly from the
 * calling thread. Event delivery, menu events and the exit sequence are handed to the main thread,
 * because the lifecycle and the page listeners belong to it. Every queued task holds its own
 * `shared_ptr` to the core, so the core lives at least until that task has run.
 */
#include "app_core.hpp"
#include "bridge_message.hpp"
#include "velomar/host/main_thread.hpp"

namespace velomar::host {

using detail::AppCore;

AppHandle::AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

const Context& AppHandle::context() const {
    return core_->context;
}
const PackageInfo& AppHandle::package_info() const {
    return core_->context.package;
}
Runtime& AppHandle::runtime() const {
    return *core_->runtime;
}

// An empty data home gives an error; otherwise the application identifier names a folder under it.
Result<std::filesystem::path> AppHandle::app_data_dir() const {
    const std::string data_home = detail::user_data_dir(); // ~/.local/share by default
    if (data_home.empty()) {
        return fail("unknown path");
    }
    return std::filesystem::path(data_home) / core_->context.identifier;
}

// Uses the first argument when /proc/self/exe cannot be read, so `args` must not be empty.
std::filesystem::path AppHandle::launcher_path() const {
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path(core_->args.front()) : self;
}

Result<void> AppHandle::emit(std::string_view event, const Json& payload) const {
    // The name is checked on the caller's thread so that a bad name is returned at once; delivery
    // itself happens later, on the main thread.
    if (!valid_event_name(event)) {
        return fail("invalid event name \"" + std::string(event) + "\"");
    }
    run_on_main_thread([core = core_, name = std::string(event), payload] {
        detail::deliver_event(*core, nullptr, name, payload);
    });
    return {};
}

Result<void> AppHandle::emit_to(std::string_view window_label, std::string_view event,
                                const Json& payload) const {
    if (!valid_event_name(event)) {
        return fail("invalid event name \"" + std::string(event) + "\"");
    }
    // `target` belongs to the lambda, so the pointer handed to `deliver_event` stays valid for
    // that call.
    run_on_main_thread([core = core_, target = std::string(window_label), name = std::string(event),
                        payload] { detail::deliver_event(*core, &target, name, payload); });
    return {};
}

std::uint32_t AppHandle::listen(std::string event, NativeListener listener) const {
    return core_->natives.listen(std::move(event), std::move(listener));
}

void AppHandle::unlisten(std::uint32_t id) const {
    core_->natives.unlisten(id);
}

std::optional<WindowHandle> AppHandle::get_window(std::string_view label) const {
    // The window table can be consulted only on the main thread. Elsewhere the only label answered
    // is the configured main window's.
    if (on_main_thread()) {
        if (!detail::has_window(*core_, std::string(label))) {
            return std::nullopt;
        }
        return WindowHandle(core_, std::string(label));
    }
    // Off the main thread the handle is checked when used.
    if (label != core_->context.window.label) {
        return std::nullopt;
    }
    return WindowHandle(core_, std::string(label));
}

std::optional<WindowHandle> AppHandle::main_window() const {
    return get_window(core_->context.window.label);
}

void AppHandle::send_menu_event(MenuEvent event) const {
    run_on_main_thread([core = core_, event = std::move(event)] {
        if (core->handlers.menu) {
            core->handlers.menu(AppHandle(core), event);
        }
    });
}

// The exit is queued rather than run, and the `exiting` flag turns later calls into no-ops, so the
// first status wins. Run events are sent in the order ExitRequested, then Exit, and then the event
// loop is told to quit.
void AppHandle::exit(int status) const {
    post_to_main_thread([core = core_, status] {
        auto& lifecycle = core->lifecycle;
        if (lifecycle.exiting) {
            return;
        }
        lifecycle.exiting = true;
        lifecycle.exit_status = status;
        detail::send_run_event(*core, RunEvent{RunEvent::Kind::ExitRequested, {}, status});
        detail::send_run_event(*core, RunEvent{RunEvent::Kind::Exit, {}, status});
        detail::quit_event_loop(*core);
    });
}

void AppHandle::restart() const {
    // `restart_requested` lives in the lifecycle, so it is set on the main thread. Then the
    // ordinary exit follows with status 0.
    post_to_main_thread([core = core_] { core->lifecycle.restart_requested = true; });
    exit(0);
}

bool AppHandle::manage_any(std::type_index type, std::shared_ptr<void> value) const {
    return core_->states.manage(type, std::move(value));
}

std::shared_ptr<void> AppHandle::state_any(std::type_index type) const {
    return core_->states.get(type);
}

std::uint32_t AppHandle::add_resource(std::shared_ptr<void> resource) const {
    return core_->resources.add(std::move(resource));
}

std::shared_ptr<void> AppHandle::resource(std::uint32_t id) const {
    return core_->resources.get(id);
}

bool AppHandle::close_resource(std::uint32_t id) const {
    return core_->resources.close(id);
}

} // namespace velomar::host
