// The dbusmenu side of MenuItem and Menu, shared with the status-notifier item.
#pragma once

#include "velomar/support/gobject_ref.hpp"
#include "velomar/tray/tray.hpp"

#include <libdbusmenu-glib/menuitem.h>

namespace velomar::tray {

struct MenuItem::Impl {
    std::string id;
    std::string text; // as given, without mnemonic escaping
    support::GObjectRef<DbusmenuMenuitem> item;
    bool in_menu = false;
};

struct Menu::Impl {
    struct Activation {
        Menu::Impl* menu;
        std::shared_ptr<MenuItem::Impl> item;
        gulong handler = 0;
    };

    support::GObjectRef<DbusmenuMenuitem> root;
    std::vector<std::unique_ptr<Activation>> activations;
    // Set by the tray icon that shows the menu; called with the chosen item's id.
    std::function<void(const std::string&)> on_activate;

    ~Impl();
};

} // namespace velomar::tray
