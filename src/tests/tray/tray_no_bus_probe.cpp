// Builds and refreshes the tray with no session bus in reach; the test checks that it succeeds
// and writes nothing.
#include "tray.hpp"

namespace {

// Keeps whatever the tray hands it and does nothing on any action, so anything the child writes
// comes from the tray code. Unlike the test fake, it replaces the stored items on each
// manage_tray_items call.
class QuietApp final : public velomar::shell::ShellApp {
public:
    std::shared_ptr<velomar::tray::TrayIcon> tray_by_id(std::string_view id) const override {
        return icon && icon->id() == id ? icon : nullptr;
    }
    void keep_tray_icon(std::shared_ptr<velomar::tray::TrayIcon> kept) const override {
        icon = std::move(kept);
    }
    std::shared_ptr<velomar::shell::TrayMenuItems> tray_menu_items() const override {
        return items;
    }
    void manage_tray_items(std::shared_ptr<velomar::shell::TrayMenuItems> kept) const override {
        items = std::move(kept);
    }
    void emit_null(std::string_view) const override {}
    void show_main_window() const override {}
    void exit(int) const override {}

    mutable std::shared_ptr<velomar::tray::TrayIcon> icon;
    mutable std::shared_ptr<velomar::shell::TrayMenuItems> items;
};

} // namespace

// Exits 0 only when setup and the refresh both succeed, the icon exists with an empty bus name,
// and the refresh turned icon_listening on. The icon and the items are released before the exit.
int main() {
    auto app = std::make_shared<QuietApp>();
    if (!velomar::shell::setup_tray(app).ok()) {
        return 1;
    }
    if (!velomar::shell::refresh_tray(*app, true, 2, true, "fr").ok() || !app->icon ||
        !app->icon->bus_name().empty()) {
        return 1;
    }
    const bool changed = app->items->icon_listening.load();
    app->icon.reset();
    app->items.reset();
    return changed ? 0 : 1;
}
