// Bringing the window "main" back, with its taskbar entry (the dock icon of this desktop).
#pragma once

#include "velomar/host/app.hpp"

namespace velomar::shell {

// Asks the host for the window's taskbar presence; a failure is ignored.
void set_dock_visible(const host::AppHandle& app, bool visible);

// Puts the taskbar entry back, then unminimizes, shows and focuses the window "main" (each
// failure ignored). Without the window only the taskbar step runs.
void show_main_window(const host::AppHandle& app);

} // namespace velomar::shell
