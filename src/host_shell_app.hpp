// The shell's pieces as the host calls them: the application command handler, the menu event
// handler and the setup of the menus and the tray.
#pragma once

#include "shell_app.hpp"
#include "velomar/host/app.hpp"
#include "velomar/menu/menu_bar.hpp"

#include <functional>
#include <memory>

namespace velomar::shell {

// Stores the tray items with the application unless a record is stored already.
using ManageTrayItems =
    std::function<void(const host::AppHandle& app, std::shared_ptr<TrayMenuItems> items)>;

// The running application behind ShellApp.
class HostShellApp final : public ShellApp {
public:
    explicit HostShellApp(host::AppHandle app, ManageTrayItems manage = {})
        : app_(std::move(app)), manage_(std::move(manage)) {}

    std::shared_ptr<tray::TrayIcon> tray_by_id(std::string_view id) const override;
    void keep_tray_icon(std::shared_ptr<tray::TrayIcon> icon) const override;
    std::shared_ptr<TrayMenuItems> tray_menu_items() const override;
    void manage_tray_items(std::shared_ptr<TrayMenuItems> items) const override;
    void emit_null(std::string_view event) const override;
    void show_main_window() const override;
    void exit(int status) const override;

private:
    host::AppHandle app_;
    ManageTrayItems manage_;
};

// The handler of the application's own commands (set_tray_listening, show_window,
// schedule_app_relaunch, quit_for_update); other names are left to the host.
bool app_invoke_handler(host::CommandCall& call);

void on_app_menu_event(host::AppHandle app, const host::MenuEvent& event);

// The application menu's hooks: the product's name, version and authors, the page's minimum size,
// and hide, quit and the menu's own item through the application.
menu::MenuBarHooks app_menu_hooks(const host::AppHandle& app);

// Setup steps after the dock icon: the application menu, then the tray (images, items, menu,
// icon, TrayMenuItems stored through `manage`, first refresh). The first failure ends it with its
// text.
host::Result<void> setup_menus_and_tray(host::AppHandle app, ManageTrayItems manage);

} // namespace velomar::shell
