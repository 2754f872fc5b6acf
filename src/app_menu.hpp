// The application menu: a menu bar with "Velomar", "Edit" and "Window" on the running
// GtkApplication. Main thread only.
#pragma once

#include "velomar/host/app.hpp"

#include <functional>
#include <string>

namespace velomar::shell {

inline constexpr const char* kCheckForUpdatesId = "check-for-updates";

// Builds and installs the menu bar. `on_item` receives the id of the menu's own item when it is
// chosen; the standard items act by themselves (about panel, hide, quit through the host, the web
// view's editing commands, the window's minimize, maximize and close).
host::Result<void> install_app_menu(host::AppHandle app,
                                    std::function<void(const std::string& item_id)> on_item);

} // namespace velomar::shell
