/*
 * Looks up the window labelled "main" for the taskbar toggle and answers a close request by
 * keeping the window, hiding it and dropping its taskbar entry.
 */
#include "window_events.hpp"

namespace velomar {

void set_dock_visible(const host::AppHandle& app, bool visible) {
    if (auto window = app.get_window("main")) {
        (void)window->set_taskbar_visible(visible);
    }
}

void on_window_event(const host::WindowHandle& window, host::WindowEvent& event) {
    if (event.kind != host::WindowEvent::Kind::CloseRequested) {
        return;
    }
    event.prevent_close();
    (void)window.hide();
    (void)window.set_taskbar_visible(false);
}

} // namespace velomar
