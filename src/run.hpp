// Start-up: builds the host with its plugins and handlers in order, then runs the event loop.
#pragma once

#include "tray_menu_items.hpp"
#include "velomar/host/app.hpp"
#include "velomar/host/deep_link_plugin.hpp"

#include <atomic>
#include <memory>

namespace velomar {

// The shell's tray state, stored with the application for the process's lifetime.
using shell::TrayMenuItems;

[[noreturn]] void run();

host::Result<void> setup_app(host::AppHandle app);

// The deep-link plugin's state; its absence stops the process.
std::shared_ptr<host::DeepLinkState> deep_link_state(const host::AppHandle& app);

void on_run_event(host::AppHandle app, const host::RunEvent& event);

// Stores the record unless one is stored already (a second one is dropped).
void manage_tray_items(const host::AppHandle& app, std::shared_ptr<TrayMenuItems> items);

} // namespace velomar
