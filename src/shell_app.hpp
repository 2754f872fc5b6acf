// What the tray, the application menu and the application commands ask of the running
// application. The running application answers through the host (host_shell_app.hpp); tests
// answer with a recording fake. Called on the main thread only.
#pragma once

#include "tray_menu_items.hpp"
#include "velomar/tray/tray.hpp"

#include <memory>
#include <string_view>

namespace velomar::shell {

class ShellApp {
public:
    virtual ~ShellApp() = default;

    // The tray icon with this id, or null.
    virtual std::shared_ptr<tray::TrayIcon> tray_by_id(std::string_view id) const = 0;
    // Keeps the icon for the process's lifetime.
    virtual void keep_tray_icon(std::shared_ptr<tray::TrayIcon> icon) const = 0;
    // The managed TrayMenuItems, or null.
    virtual std::shared_ptr<TrayMenuItems> tray_menu_items() const = 0;
    // Stores the record unless one is stored already.
    virtual void manage_tray_items(std::shared_ptr<TrayMenuItems> items) const = 0;
    // Emits the event with the payload null to every target; a failure is dropped.
    virtual void emit_null(std::string_view event) const = 0;
    virtual void show_main_window() const = 0;
    // Asks the event loop to end the process with this status.
    virtual void exit(int status) const = 0;
};

} // namespace velomar::shell
