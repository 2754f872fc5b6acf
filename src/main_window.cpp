/*
 * Implements the two window helpers: both look up the window labelled "main" on each call and
 * discard every result the host returns.
 */
#include "main_window.hpp"

namespace velomar::shell {

void set_dock_visible(const host::AppHandle& app, bool visible) {
    if (auto window = app.get_window("main")) {
        (void)window->set_taskbar_visible(visible);
    }
}

void show_main_window(const host::AppHandle& app) {
    set_dock_visible(app, true);
    auto window = app.get_window("main");
    if (!window) {
        return;
    }
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
}

} // namespace velomar::shell
