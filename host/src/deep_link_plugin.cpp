#include "velomar/host/deep_link_plugin.hpp"

#include "desktop_entry.hpp"
#include "velomar/host/package_install.hpp"

#include <functional>
#include <glib.h>
#include <memory>

namespace velomar::host {
namespace {

constexpr guint kRegistrationDelaySeconds = 5;

} // namespace

std::optional<std::vector<std::string>> DeepLinkState::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void DeepLinkState::set_current(std::vector<std::string> urls) {
    std::lock_guard lock(mutex_);
    current_ = std::move(urls);
}

std::uint32_t DeepLinkState::on_open_url(AppHandle::NativeListener listener) const {
    return app_.listen(kOpenUrlEvent, std::move(listener));
}

Plugin deep_link_plugin() {
    Plugin plugin;
    plugin.name = "deep-link";
    plugin.setup = [](AppHandle app) -> Result<void> {
        (void)app.manage(std::make_shared<DeepLinkState>(app));
        // The package installs the entry and the scheme's registration system-wide.
        if (installed_by_package(app.launcher_path())) {
            return {};
        }
        const char* data_home = g_get_user_data_dir();
        if (data_home == nullptr || *data_home == '\0') {
            return {};
        }
        // xdg-mime is a shell script that starts a dozen processes: it runs off the main loop,
        // and only once the page has had the machine for its first render, since the callback it
        // registers for comes at the earliest after a sign-in in the browser. Without it the
        // scheme still reaches a running instance started some other way, so a failure does not
        // stop the app.
        auto job = std::make_unique<std::function<void()>>(
            [app, applications = std::filesystem::path(data_home) / "applications",
             identifier = app.context().identifier, name = app.package_info().name,
             launcher = app.launcher_path(), schemes = app.context().deep_link.desktop_schemes,
             icon = app.context().icon_png] {
                app.runtime().spawn_blocking([=] {
                    (void)register_url_schemes(applications, identifier, name, launcher, schemes,
                                               icon);
                });
            });
        g_timeout_add_seconds_full(
            G_PRIORITY_LOW, kRegistrationDelaySeconds,
            [](gpointer data) {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            job.release(), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        return {};
    };
    plugin.on_event = [](AppHandle app, const RunEvent& event) {
        if (event.kind != RunEvent::Kind::Opened) {
            return;
        }
        if (auto state = app.state<DeepLinkState>()) {
            state->set_current(event.urls);
        }
        (void)app.emit(kOpenUrlEvent, Json(event.urls));
    };
    plugin.on_command = [](CommandCall& call) {
        if (call.command != "get_current") {
            return false;
        }
        auto state = call.app.state<DeepLinkState>();
        auto current = state ? state->current() : std::nullopt;
        (void)call.responder.resolve(current ? Json(*current) : Json(nullptr));
        return true;
    };
    return plugin;
}

} // namespace velomar::host
