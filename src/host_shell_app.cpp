#include "host_shell_app.hpp"

#include "app_commands.hpp"
#include "app_menu.hpp"
#include "relaunch.hpp"
#include "tray.hpp"
#include "window_dock.hpp"

namespace velomar::shell {

std::shared_ptr<tray::TrayIcon> HostShellApp::tray_by_id(std::string_view id) const {
    auto icon = app_.state<tray::TrayIcon>();
    return icon && icon->id() == id ? icon : nullptr;
}

void HostShellApp::keep_tray_icon(std::shared_ptr<tray::TrayIcon> icon) const {
    app_.manage(std::move(icon));
}

std::shared_ptr<TrayMenuItems> HostShellApp::tray_menu_items() const {
    return app_.state<TrayMenuItems>();
}

void HostShellApp::manage_tray_items(std::shared_ptr<TrayMenuItems> items) const {
    if (manage_) {
        manage_(app_, std::move(items));
    } else {
        app_.manage(std::move(items)); // a second record is dropped; the first stays
    }
}

void HostShellApp::emit_null(std::string_view event) const {
    (void)app_.emit(event, nullptr);
}

void HostShellApp::show_main_window() const {
    velomar::show_main_window(app_);
}

void HostShellApp::exit(int status) const {
    app_.exit(status);
}

bool app_invoke_handler(host::CommandCall& call) {
    const HostShellApp app(call.app);
    auto answer = run_app_command(app, call.command, call.args, schedule_app_relaunch);
    if (!answer) {
        return false;
    }
    if (answer->ok()) {
        call.responder.resolve(std::move(answer->value()));
    } else {
        call.responder.reject(answer->error());
    }
    return true;
}

void on_app_menu_event(host::AppHandle app, const host::MenuEvent& event) {
    on_app_menu_event(HostShellApp(std::move(app)), event.id);
}

host::Result<void> setup_menus_and_tray(host::AppHandle app, ManageTrayItems manage) {
    AppMenuHooks hooks;
    hooks.name = app.package_info().name;
    hooks.version = app.package_info().version;
    hooks.hide = [app] {
        if (auto window = app.get_window("main")) {
            (void)window->hide();
        }
    };
    hooks.quit = [app] {
        app.exit(0);
    };
    // Through the builder's menu handler (on_app_menu_event), as every menu event.
    hooks.on_item = [app](const std::string& id) {
        app.send_menu_event(host::MenuEvent{id});
    };
    auto menu = install_app_menu(std::move(hooks));
    if (!menu) {
        return menu;
    }
    return setup_tray(std::make_shared<HostShellApp>(std::move(app), std::move(manage)));
}

} // namespace velomar::shell
