// WebDriver automation, allowed only when the program is started with --automation: a session
// drives the window "main".
#include "platform.hpp"

namespace velomar::host::detail {
namespace {

// Hands a WebDriver session the view of the configured window, showing the window first because it
// may be hidden. Returns null once that window has been destroyed.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto& core = *static_cast<AppCore*>(data);
    auto& windows = core.platform->windows;
    auto it = windows.find(core.context.window.label);
    if (it == windows.end()) {
        return nullptr;
    }
    gtk_widget_show_all(it->second.window);
    return it->second.view;
}

// Tells the session the package name and version, then lets the session ask for its view. The
// local info reference is dropped once the session has it.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto& core = *static_cast<AppCore*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, core.context.package.name.c_str());
    webkit_application_info_set_version(info, core.context.package.major,
                                        core.context.package.minor, core.context.package.patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), &core);
}

} // namespace

// Under --automation only, start_once lets the shared web context accept sessions and hooks each
// new one.
void allow_automation(AppCore& core, WebKitWebContext* context) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &core);
}

} // namespace velomar::host::detail
