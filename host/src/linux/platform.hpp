// The host's GTK 3 and WebKitGTK 4.1 side: the application object, the web context and the
// windows. Main thread only.
#pragma once

#include "../app_core.hpp"
#include "velomar/support/gobject_ref.hpp"

#include <gtk/gtk.h>
#include <map>
#include <string>
#include <webkit2/webkit2.h>

namespace velomar::host::detail {

inline constexpr const char* kPageScheme = "velomar";
inline constexpr const char* kPageHost = "localhost";
inline constexpr const char* kPageOrigin = "velomar://localhost";

struct MainWindow {
    GtkWidget* window = nullptr; // owned by GTK
    WebKitWebView* view = nullptr;
};

struct Platform {
    support::GObjectRef<GtkApplication> gtk_app;
    support::GObjectRef<WebKitWebContext> web_context;
    std::map<std::string, MainWindow> windows;
};

// What a window's signal handlers know: the application and the window's label.
struct WindowSignalData {
    AppCore* core;
    std::string label;
};
void delete_window_signal_data(gpointer data, GClosure*);

// The page scheme "velomar://localhost/…" serving the embedded assets (page_scheme.cpp).
void register_page_scheme(AppCore& core, WebKitWebContext* context);
// The script-message bridge of one window's content manager (bridge_channel.cpp).
void connect_bridge(AppCore& core, WebKitUserContentManager* manager, const std::string& label);
// Which navigations stay in the view and which go to the system browser (navigation.cpp).
void connect_navigation(AppCore& core, WebKitWebView* view);
// WebDriver sessions get the window "main" (automation.cpp).
void allow_automation(AppCore& core, WebKitWebContext* context);
// The web context of the one page, with its cache model (main_window.cpp).
WebKitWebContext* new_web_context(bool automation);
// The window of the configuration with its web view, realized but not yet shown, and its showing
// as the configuration says (main_window.cpp).
void create_window(AppCore& core, const WindowConfig& config);
void show_window(AppCore& core, const WindowConfig& config);
// The embedded page's origin is the one the view shows.
bool page_is_embedded(WebKitWebView* view);

} // namespace velomar::host::detail
