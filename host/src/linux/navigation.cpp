// Navigation policy: the embedded page stays in the view; http, https, mailto and tel leave the
// application for the system's handler; everything else is refused.
#include "platform.hpp"
#include "velomar/support/launcher.hpp"
#include "velomar/host/url_scope.hpp"

namespace velomar::host::detail {
namespace {

// Answers TRUE once it has decided; FALSE for response and other decision types leaves them to
// WebKit's default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string uri = webkit_uri_request_get_uri(request);
    auto url = parse_url(uri);
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    // Only in-view navigations to the page's origin or the two about: documents load, and
    // new-window requests never open inside the app; those about: URIs are compared as text
    // because they parse as opaque with origin "null".
    if (url && !new_window &&
        (url->origin() == kPageOrigin || uri == "about:blank" || uri == "about:srcdoc")) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Everything else is ignored in the view, and only the four schemes below are handed out; the
    // launch result is discarded.
    webkit_policy_decision_ignore(decision);
    if (url && (url->scheme == "http" || url->scheme == "https" || url->scheme == "mailto" ||
                url->scheme == "tel")) {
        // The URL is xdg-open's one argument.
        support::LaunchOptions options;
        options.stdin_null = true;
        (void)support::start_detached({"xdg-open", url->href()}, options);
    }
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto& core = *static_cast<AppCore*>(data);
    if (event != WEBKIT_LOAD_COMMITTED) {
        return;
    }
    // On each commit, the listener registrations of whichever window owns this view are dropped,
    // since the page that made them is gone.
    for (auto& [label, window] : core.platform->windows) {
        if (window.view == view) {
            core.page_listeners.clear_window(label);
        }
    }
}

} // namespace

void connect_navigation(AppCore& core, WebKitWebView* view) {
    // Both handlers get the AppCore pointer, so the core must outlive the view.
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &core);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &core);
}

} // namespace velomar::host::detail
