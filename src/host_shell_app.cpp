/*
 * Adapts the host's app handle to the shell's ShellApp interface. HostShellApp keeps the tray icon
 * and menu-item records in the host's managed state and forwards window, event and exit calls to
 * the handle. app_invoke_handler lets the app's own commands answer a page call.
 * setup_menus_and_tray installs the menu bar, then the tray, and stops at the first failure.
 */
#include "host_shell_app.hpp"

#include "app_commands.hpp"
#include "relaunch.hpp"
#include "tray.hpp"
#include "tray_images.hpp"
#include "window_dock.hpp"

namespace velomar::shell {

std::shared_ptr<tray::TrayIcon> HostShellApp::tray_by_id(std::string_view id) const {
    auto icon = app_.state<tray::TrayIcon>();
    // Managed state holds at most one TrayIcon, so the lookup returns it only when its id matches,
    // and null otherwise.
    return icon && icon->id() == id ? icon : nullptr;
}

void HostShellApp::keep_tray_icon(std::shared_ptr<tray::TrayIcon> icon) const {
    app_.manage(std::move(icon));
}

std::shared_ptr<TrayMenuItems> HostShellApp::tray_menu_items() const {
    return app_.state<TrayMenuItems>();
}

void HostShellApp::manage_tray_items(std::shared_ptr<TrayMenuItems> items) const {
    // A manage_ function supplied through setup_menus_and_tray takes the place of the host's own
    // manage.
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
    // The real relaunch script starter is passed here.
    auto answer = run_app_command(app, call.command, call.args, schedule_app_relaunch);
    // Returning false leaves the call unanswered here, so the host can answer it with its own
    // error.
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

menu::MenuBarHooks app_menu_hooks(const host::AppHandle& app) {
    menu::MenuBarHooks hooks;
    hooks.name = app.package_info().name;
    hooks.version = app.package_info().version;
    hooks.authors = app.package_info().authors;
    hooks.logo_png = app_icon_png();
    hooks.page_min_width = app.context().window.min_width;
    hooks.page_min_height = app.context().window.min_height;
    // Each hook holds a copy of the handle and looks up the main window when it is called, so it
    // does nothing when no window exists.
    hooks.hide = [app] {
        if (auto window = app.main_window()) {
            (void)window->hide();
        }
    };
    hooks.edit = [app](host::EditingCommand command) {
        if (auto window = app.main_window()) {
            (void)window->execute_editing_command(command);
        }
    };
    hooks.quit = [app] {
        app.exit(0);
    };
    // Through the builder's menu handler (on_app_menu_event), as every menu event.
    hooks.on_item = [app](const std::string& id) {
        app.send_menu_event(host::MenuEvent{id});
    };
    return hooks;
}

host::Result<void> setup_menus_and_tray(host::AppHandle app, ManageTrayItems manage) {
    auto menu = menu::install_menu_bar(app_menu_hooks(app));
    if (!menu) {
        return menu;
    }
    // The tray is set up only after the menu bar installed successfully.
    return setup_tray(std::make_shared<HostShellApp>(std::move(app), std::move(manage)));
}

} // namespace velomar::shell
