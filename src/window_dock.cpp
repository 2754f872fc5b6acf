/*
 * Keeps the main window and its taskbar entry in step: showing restores the entry first, and a
 * close request hides both instead of closing. Every host call's result is discarded.
 */
#include "window_dock.hpp"

namespace velomar {

void set_dock_visible(const host::AppHandle& app, bool visible) {
    if (auto window = app.main_window()) {
        (void)window->set_taskbar_visible(visible);
    }
}

void show_main_window(const host::AppHandle& app) {
    set_dock_visible(app, true);
    auto window = app.main_window();
    if (!window) {
        return;
    }
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
}

void on_window_event(const host::WindowHandle& window, host::WindowEvent& event) {
    if (event.kind != host::WindowEvent::Kind::CloseRequested) {
        return;
    }
    // The close is cancelled before hiding, so the window is kept for a later show.
    event.prevent_close();
    (void)window.hide();
    // The application has one window, so its taskbar entry is the application's.
    (void)window.set_taskbar_visible(false);
}

} // namespace velomar
