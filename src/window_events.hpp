// The window "main" and the taskbar: closing hides the window, showing brings both back.
#pragma once

#include "velomar/host/app.hpp"

namespace velomar {

// Sets the window's taskbar presence; a failure is ignored.
void set_dock_visible(const host::AppHandle& app, bool visible);

// Close request: refused; the window is hidden and leaves the taskbar.
void on_window_event(const host::WindowHandle& window, host::WindowEvent& event);

} // namespace velomar
