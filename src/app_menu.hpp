// The application menu: a menu bar with "Velomar", "Edit" and "Window" on the running
// GtkApplication. Main thread only.
#pragma once

#include "velomar/host/result.hpp"

#include <functional>
#include <string>

namespace velomar::shell {

inline constexpr const char* kCheckForUpdatesId = "check-for-updates";

// What the menu needs of the application.
struct AppMenuHooks {
    std::string name;    // product name, in "About …" and the about panel
    std::string version; // shown in the about panel
    std::function<void()> hide;
    std::function<void()> quit;
    // The page's minimum size (0: none). The menu bar sits inside the window here, so the window
    // grows by its height to keep the page's size and minimum.
    int page_min_width = 0;
    int page_min_height = 0;
    // Receives the id of the menu's own item when it is chosen.
    std::function<void(const std::string& item_id)> on_item;
};

// Builds the menu bar and installs it on the running GtkApplication. The standard items act by
// themselves: the about panel, hide and quit through the hooks, the web view's editing commands,
// and the active window's minimize, maximize and close.
host::Result<void> install_app_menu(AppMenuHooks hooks);

} // namespace velomar::shell
