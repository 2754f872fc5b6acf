// Test support: a private session bus for the test process, a "panel" connection that plays the
// status notifier watcher and host, and calls that keep the main context running while they wait
// (the item under test answers from this thread's main context).
#pragma once

#include "shell_app.hpp"

#include <chrono>
#include <functional>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace velomar::shell::testing {

// Iterates the default main context until `done` holds or `limit` passes.
bool spin_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30));
// Iterates the default main context for a while.
void spin_for(std::chrono::milliseconds span);

// A second connection to the test bus, as a panel would have.
class Panel {
public:
    Panel();
    ~Panel();

    // Calls a method and waits for the answer; null on a D-Bus error (its text in *error).
    GVariant* call(const std::string& dest, const std::string& path, const std::string& iface,
                   const std::string& method, GVariant* args, std::string* error = nullptr);
    // A property of the item as the panel reads it.
    GVariant* item_property(const std::string& dest, const std::string& name);

    // Owns org.kde.StatusNotifierWatcher and records every registration.
    void become_watcher();
    void stop_watcher();
    const std::vector<std::string>& registrations() const { return registrations_; }

    // Counts the item's signals by name.
    int signal_count(const std::string& name) const;

    GDBusConnection* connection() const { return connection_; }

private:
    GDBusConnection* connection_ = nullptr;
    guint watcher_object_ = 0;
    guint watcher_name_ = 0;
    guint signals_ = 0;
    GDBusNodeInfo* watcher_node_ = nullptr;
    std::vector<std::string> registrations_;
    std::vector<std::string> signal_names_;

    friend struct PanelCallbacks;
};

// What the tray's handlers did, in order: "show", "exit:0", "emit:<event>".
class FakeShellApp final : public ShellApp {
public:
    std::shared_ptr<tray::TrayIcon> tray_by_id(std::string_view id) const override {
        return icon && icon->id() == id ? icon : nullptr;
    }
    void keep_tray_icon(std::shared_ptr<tray::TrayIcon> kept) const override {
        icon = std::move(kept);
    }
    std::shared_ptr<TrayMenuItems> tray_menu_items() const override { return items; }
    void manage_tray_items(std::shared_ptr<TrayMenuItems> managed) const override {
        if (!items) {
            items = std::move(managed);
        }
    }
    void emit_null(std::string_view event) const override {
        log.push_back("emit:" + std::string(event));
    }
    void show_main_window() const override { log.push_back("show"); }
    void exit(int status) const override { log.push_back("exit:" + std::to_string(status)); }

    mutable std::shared_ptr<tray::TrayIcon> icon;
    mutable std::shared_ptr<TrayMenuItems> items;
    mutable std::vector<std::string> log;
};

// One menu entry as the panel sees it.
struct PanelMenuEntry {
    int id = 0;
    std::string label;
    bool enabled = true;
    bool separator = false;
};

// Reads the item's menu through com.canonical.dbusmenu.GetLayout (waits for it to appear).
std::vector<PanelMenuEntry> read_menu(Panel& panel, const std::string& dest);
// Sends the dbusmenu "clicked" event for the entry with this label.
void click_menu(Panel& panel, const std::string& dest, const std::string& label);

// Title, ToolTip text, XAyatanaLabel and the pixels (ARGB) of the item.
struct ItemState {
    std::string id;
    std::string title;
    std::string tooltip;
    std::string label;
    bool item_is_menu = false;
    std::string menu_path;
    int icon_width = 0, icon_height = 0;
    std::vector<std::uint8_t> icon_argb;
};
ItemState read_item(Panel& panel, const std::string& dest);

} // namespace velomar::shell::testing
