// The application's menu bar on the running GtkApplication, beside the tray: the application's
// own submenu, Edit and Window, with the standard items acting by themselves. Main thread only.
#pragma once

#include "velomar/host/app.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace velomar::menu {

inline constexpr const char* kCheckForUpdatesId = "check-for-updates";

using host::EditingCommand;

// What the menu needs of the application.
struct MenuBarHooks {
    std::string name;    // product name, in "About …" and the about panel
    std::string version; // shown in the about panel
    std::string authors; // shown in the about panel
    std::span<const std::uint8_t> logo_png; // the about panel's logo
    std::function<void()> hide;
    std::function<void()> quit;
    std::function<void(EditingCommand command)> edit;
    // The page's minimum size (0: none). The menu bar sits inside the window here, so the window
    // grows by its height to keep the page's size and minimum.
    int page_min_width = 0;
    int page_min_height = 0;
    // Receives the id of the menu's own item when it is chosen.
    std::function<void(const std::string& item_id)> on_item;
};

// Builds the menu bar and installs it on the running GtkApplication. The about panel, the
// active window's minimize, maximize and close act by themselves; hide, quit, the editing
// commands and the menu's own item go through the hooks.
host::Result<void> install_menu_bar(MenuBarHooks hooks);

} // namespace velomar::menu
