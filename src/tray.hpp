// The tray: building it, refreshing its texts, states and image from the page's state, and what
// its menu items and clicks do. Everything runs on the main thread.
#pragma once

#include "shell_app.hpp"
#include "velomar/host/result.hpp"
#include "velomar/tray/tray.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velomar::shell {

using host::Result;

inline constexpr const char* kTrayId = "mirvo";

// Setup steps: decodes the idle image, makes the seven items and the menu, builds the icon with
// its handlers, keeps it and the items with `app`, and refreshes once (not listening, no timer,
// English). The first failing step ends it with its error text.
Result<void> setup_tray(std::shared_ptr<const ShellApp> app);

// Sets every text, the four variable enabled states, tooltip, title and (when the listening state
// changed) the image. "Pause"/"Resume" and "Stop timer" act on the page's current timer, so they
// are enabled while a timer runs or while `has_timer` says that a paused one is current. A missing
// icon or missing items is success with nothing changed. The first failing request ends it with
// that request's error text; earlier ones stay done.
Result<void> refresh_tray(const ShellApp& app, bool listening, std::uint64_t timer_count,
                          bool timer_running, std::string_view locale, bool has_timer = false);

// The themed names of the two tray icons (symbolic, so panels draw them in their own text
// colour), installed in the hicolor theme and carried in the bundle's icons folder.
inline constexpr const char* kIdleTrayIconName = "velomar-tray-symbolic";
inline constexpr const char* kListeningTrayIconName = "velomar-tray-listening-symbolic";

Result<void> set_tray_icon(tray::TrayIcon& icon, bool listening);

void emit_to_front_end(const ShellApp& app, std::string_view event);
void on_tray_menu_event(const ShellApp& app, const std::string& item_id);
void on_tray_icon_event(const ShellApp& app, const tray::TrayIconEvent& event);

} // namespace velomar::shell

namespace velomar::shell {

// The application menu's one own item, "Check for Updates…", reaches the page; every other id
// (the standard items included) does nothing here.
void on_app_menu_event(const ShellApp& app, const std::string& item_id);

} // namespace velomar::shell
