// The window "main" and its taskbar entry (the dock icon of the application) go together: closing
// the window hides it and takes the entry away, and every way of bringing it back first puts the
// entry back. Main thread.
#pragma once

#include "velomar/host/app.hpp"

namespace velomar {

// Sets the taskbar presence of the window "main"; a failure is ignored.
void set_dock_visible(const host::AppHandle& app, bool visible);

// The taskbar entry back, then the window unminimized, shown and focused. Each request is made
// even when the one before failed; without a window "main" only the taskbar state is asked for.
void show_main_window(const host::AppHandle& app);

// A close request is refused: the window is hidden and leaves the taskbar; the app keeps running.
void on_window_event(const host::WindowHandle& window, host::WindowEvent& event);

} // namespace velomar
