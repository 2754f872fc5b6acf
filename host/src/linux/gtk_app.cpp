// The host on GTK 3 and WebKitGTK 4.1: the application and its event loop, the window "main" with
// its web view, the custom URI scheme of the embedded page, the script-message bridge, events to
// the page, navigation policy and WebDriver automation.
#include "access.hpp"
#include "assets.hpp"
#include "bridge_message.hpp"
#include "bridge_script.hpp"
#include "core_commands.hpp"
#include "page_events.hpp"
#include "velomar/host/app.hpp"
#include "velomar/host/url_scope.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <gtk/gtk.h>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <webkit2/webkit2.h>

namespace velomar::host {
namespace {

// Pages are served from this custom scheme. kPageOrigin must stay scheme plus kPageHost, because
// page_is_embedded and on_decide_policy compare origins against it.
constexpr const char* kScheme = "velomar";
constexpr const char* kPageHost = "localhost";
constexpr const char* kPageOrigin = "velomar://localhost";
constexpr const char* kAutomationFlag = "--automation";
// Identifier looked up in WebKit's feature list by keep_hidden_timers_exact.
constexpr const char* kFeatureHiddenTimerThrottling = "HiddenPageDOMTimerThrottling";

// Owns one reference to a GObject and drops it on destruction. It is not copyable, so the
// reference is released once.
template <class T> struct GObjectRef {
    T* ptr = nullptr;
    GObjectRef() = default;
    explicit GObjectRef(T* p) : ptr(p) {}
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    ~GObjectRef() {
        if (ptr != nullptr) {
            g_object_unref(ptr);
        }
    }
    T* get() const { return ptr; }
};

// Holds a g_malloc'd string and frees it at scope end. g_free accepts null, so a failed conversion
// needs no special case.
struct GFreeString {
    char* ptr;
    ~GFreeString() { g_free(ptr); }
};

// Builds 64 hex characters from eight random 32-bit values. Each "%08x" fills eight characters
// plus the terminator of the 9-byte buffer. The token goes into the bridge script and is compared
// with each message's token to decide whether the call counts as local.
std::string random_token() {
    std::string token;
    for (int i = 0; i < 8; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", g_random_int());
        token += part;
    }
    return token;
}

// The process's arguments for GApplication: the program and the URLs to open. Options are not
// passed on (GApplication would refuse them); the one we read is WebDriver's automation flag.
std::vector<std::string> command_line(bool& automation) {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) {
            end = all.size();
        }
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    automation = false;
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0 && args[i] == kAutomationFlag) {
            automation = true;
        } else if (i == 0 || args[i].rfind("-", 0) != 0) {
            kept.push_back(args[i]); // the program and the URLs to open; no option is ours
        }
    }
    // An unreadable /proc file leaves nothing, yet GApplication and launcher_path both need an
    // argument 0.
    if (kept.empty()) {
        kept.push_back("velomar");
    }
    return kept;
}

// Trampoline for g_main_context_invoke_full. It runs the heap-held function once, and
// G_SOURCE_REMOVE keeps it from running again; delete_function then frees it.
gboolean run_function(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    (*fn)();
    return G_SOURCE_REMOVE;
}

void delete_function(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

} // namespace

namespace detail {

// Shared by every copy of one Responder. answered is flipped with exchange, so exactly one of
// resolve, reject or this destructor wins, even across threads. If the last copy goes away
// unanswered, the page still gets a failure carrying Responder::kDroppedText.
struct ReplySlot {
    std::function<void(bool ok, std::string text)> deliver;
    std::atomic<bool> answered{false};
    ~ReplySlot() {
        if (!answered.exchange(true) && deliver) {
            deliver(false, Responder::kDroppedText);
        }
    }
};

struct MainWindow {
    std::string label;
    GtkWidget* window = nullptr; // owned by GTK
    WebKitWebView* view = nullptr;
};

// All application state behind AppHandle, WindowHandle and Responder. Each mutex guards only the
// map and counter declared right after it, and those may be used from any thread.
struct AppCore {
    Context context;
    std::vector<Plugin> plugins;
    CommandHandler app_handler;
    MenuEventHandler menu_handler;
    WindowEventHandler window_handler;
    SetupHandler setup_handler;
    RunEventHandler run_handler;
    std::unique_ptr<Runtime> runtime;
    std::string token = random_token();
    bool automation = false;
    std::vector<std::string> args;

    std::mutex state_mutex;
    std::map<std::type_index, std::shared_ptr<void>> states;
    std::mutex resource_mutex;
    std::map<std::uint32_t, std::shared_ptr<void>> resources;
    // Resource ids start at 1 and grow by one per add_resource.
    std::uint32_t next_resource = 1;
    std::mutex native_mutex;
    std::map<std::uint32_t, std::pair<std::string, AppHandle::NativeListener>> natives;
    std::uint32_t next_native = 1;

    // Main thread only.
    GtkApplication* gtk_app = nullptr;
    WebKitWebContext* web_context = nullptr;
    // Keyed by window label. on_destroy erases entries, and the application exits when the map
    // becomes empty.
    std::map<std::string, MainWindow> windows;
    PageListeners page_listeners;
    // started is set by start_once; exiting and exit_status by AppHandle::exit; restart_requested
    // by restart. App::run reads the last three once the loop has ended.
    bool started = false;
    bool exiting = false;
    int exit_status = 0;
    bool restart_requested = false;
    // Set by Builder::build right after creation. Callbacks that must not keep the core alive hold
    // it weakly through this.
    std::weak_ptr<AppCore> self;

    AppHandle handle() { return AppHandle(self.lock()); }
};

} // namespace detail

using detail::AppCore;

namespace {

// ---- answers --------------------------------------------------------------------------------

// The page gets a JSON text {"ok":true,"value":...} or {"ok":false,"error":"..."}; the bridge
// script turns it into the promise's value or its rejection.
std::string envelope(bool ok, const std::string& text) {
    // On success the text is spliced in raw, so it must already be JSON: resolve dumps it and
    // resolve_json_text checks it. For example, resolve(42) gives {"ok":true,"value":42}.
    if (ok) {
        return "{\"ok\":true,\"value\":" + text + "}";
    }
    // The error text goes through the JSON library so quotes and control characters are escaped.
    // ASCII output and the replace handler keep invalid UTF-8 from throwing.
    Json error = {{"ok", false}, {"error", text}};
    return error.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// The answer is made in the JavaScript context of the message itself: a context of our own would
// start a second JavaScriptCore VM in this process, after which WebKitGTK 2.50 starts no page load.
void send_reply(JSCContext* js, WebKitScriptMessageReply* reply, const std::string& text) {
    JSCValue* value = jsc_value_new_string(js, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

Responder make_responder(AppCore& core, JSCContext* js, WebKitScriptMessageReply* reply) {
    // The reply and context are referenced here and released by the main-thread task after
    // sending, so they outlive the signal handler that received the message.
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    auto slot = std::make_shared<detail::ReplySlot>();
    // Held weakly so a pending answer does not keep the core alive. Once the core is gone, the
    // answer is dropped.
    std::weak_ptr<AppCore> weak = core.self;
    slot->deliver = [weak, js, reply](bool ok, std::string text) {
        auto core = weak.lock();
        if (!core) {
            return;
        }
        std::string message = envelope(ok, text);
        // Answers may come from worker threads, but the WebKit calls happen on the main thread,
        // directly when the caller is already there.
        core->handle().run_on_main_thread([js, reply, message] {
            send_reply(js, reply, message);
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    };
    return Responder(slot);
}

// ---- events ---------------------------------------------------------------------------------

void deliver_event(AppCore& core, const std::string* target, const std::string& event,
                   const Json& payload) {
    // Each window whose label matches target (all windows when target is null) gets one script
    // with the ids its page registered for the event. Windows without listeners get nothing.
    for (auto& [label, window] : core.windows) {
        if (target != nullptr && label != *target) {
            continue;
        }
        auto ids = core.page_listeners.ids(label, event);
        if (ids.empty()) {
            continue;
        }
        std::string script = delivery_script(event, ids, payload);
        webkit_web_view_evaluate_javascript(window.view, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
    // Native listeners are copied under the lock and called after it is released, so a listener
    // may call listen or unlisten without deadlocking on native_mutex. They get the payload as
    // JSON text whatever the target is.
    std::vector<AppHandle::NativeListener> natives;
    {
        std::lock_guard lock(core.native_mutex);
        for (auto& [id, entry] : core.natives) {
            if (entry.first == event) {
                natives.push_back(entry.second);
            }
        }
    }
    if (!natives.empty()) {
        std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
        for (auto& listener : natives) {
            listener(text);
        }
    }
}

// ---- dispatch -------------------------------------------------------------------------------

bool page_is_embedded(WebKitWebView* view) {
    // A view with no document yet has no URI and counts as not embedded.
    const char* uri = webkit_web_view_get_uri(view);
    if (uri == nullptr) {
        return false;
    }
    auto url = parse_url(uri);
    return url && url->origin() == kPageOrigin;
}

// A key without a plugin part goes to the application handler, a core group to
// handle_core_command, and anything else to the plugin of that name. A handler returning false
// does not know the command. Any exception becomes a rejection, which does nothing if the
// responder was already answered.
void dispatch(AppCore& core, CommandCall& call, const CommandKey& key) {
    try {
        if (!key.plugin) {
            if (!core.app_handler || !core.app_handler(call)) {
                call.responder.reject("command " + key.command + " not found");
            }
            return;
        }
        if (is_core_group(key.group)) {
            if (!handle_core_command(key.group, call, core.page_listeners)) {
                call.responder.reject("command " + key.command + " not found");
            }
            return;
        }
        for (auto& plugin : core.plugins) {
            if (plugin.name == key.group) {
                if (!plugin.on_command || !plugin.on_command(call)) {
                    call.responder.reject("command " + key.command + " not found");
                }
                return;
            }
        }
        call.responder.reject("plugin " + key.group + " not found");
    } catch (const std::exception& e) {
        call.responder.reject(e.what());
    } catch (...) {
        call.responder.reject(kTaskFailedText);
    }
}

// User data naming the window a GTK or WebKit signal belongs to. delete_window_signal_data frees
// it when its connection goes away.
struct WindowSignalData {
    AppCore* core;
    std::string label;
};

void delete_window_signal_data(gpointer p, GClosure*) {
    delete static_cast<WindowSignalData*>(p);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
    auto* info = static_cast<WindowSignalData*>(data);
    auto& core = *info->core;
    // The responder is made first so every early return answers through the same reply. TRUE tells
    // WebKit the reply is taken care of.
    Responder responder = make_responder(core, jsc_value_get_context(value), reply);
    auto found = core.windows.find(info->label);
    detail::MainWindow* window = found == core.windows.end() ? nullptr : &found->second;
    if (window == nullptr || !jsc_value_is_object(value) || jsc_value_is_array(value)) {
        responder.reject("malformed bridge message: not an object");
        return TRUE;
    }
    GFreeString json{jsc_value_to_json(value, 0)};
    if (json.ptr == nullptr) {
        responder.reject("malformed bridge message: not an object");
        return TRUE;
    }
    auto message = parse_bridge_message(json.ptr);
    if (!message) {
        responder.reject(message.error());
        return TRUE;
    }
    // local needs both the token from the injected script and a view currently on the embedded
    // origin.
    bool local = message->token == core.token && page_is_embedded(window->view);
    // check_access decides from the key, the window label and local whether the command may run.
    // Its result carries the URL allow and deny lists that are handed to the command.
    auto access = check_access(core.context.access, message->key, {window->label, local});
    if (!access) {
        responder.reject(access.error());
        return TRUE;
    }
    auto key = parse_command_key(message->key);
    if (!key) {
        responder.reject(key.error());
        return TRUE;
    }
    // The call carries copies of the responder and an AppHandle, so the command may answer later
    // from any thread.
    CommandCall call{key->command,
                     std::move(message->args),
                     window->label,
                     responder,
                     core.handle(),
                     access.value()->allowed_urls,
                     access.value()->denied_urls};
    dispatch(core, call, key.value());
    return TRUE;
}

// ---- the embedded page ----------------------------------------------------------------------

void finish_with_status(WebKitURISchemeRequest* request, int status, const char* reason) {
    // Answers with only a status and an empty text/plain body. The response keeps its own
    // references, so both locals are released.
    GInputStream* empty = g_memory_input_stream_new();
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(empty);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto& core = *static_cast<AppCore*>(data);
    auto url = parse_url(webkit_uri_scheme_request_get_uri(request));
    if (!url || url->host != kPageHost || !url->port.empty()) {
        finish_with_status(request, 404, "Not Found");
        return;
    }
    auto asset = serve_asset(core.context, url->path);
    if (!asset) {
        finish_with_status(request, 404, "Not Found");
        return;
    }
    // The asset's string moves into a shared_ptr, and a heap copy of that pointer is owned by the
    // GBytes. Its free function deletes the copy, so the bytes stay valid while WebKit reads the
    // stream after this function returns.
    auto body = std::make_shared<std::string>(std::move(asset->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(),
        [](gpointer p) { delete static_cast<std::shared_ptr<std::string>*>(p); },
        new std::shared_ptr<std::string>(body));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    // Content-Type also goes into the HTTP headers, beside a Content-Security-Policy when the
    // asset has one.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
    if (!asset->csp.empty()) {
        soup_message_headers_append(headers, "Content-Security-Policy", asset->csp.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request holds the response from here on, so only this function's own references are
    // dropped.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// http, https, mailto and tel leave the application for the system browser; xdg-open is started
// directly with the URL as its one argument, never through a shell.
void open_externally(const std::string& uri) {
    // No error pointer and no child watch are given, so a failure to start xdg-open is not
    // reported.
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(uri.c_str()), nullptr};
    g_spawn_async(nullptr, argv, nullptr,
                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL),
                  nullptr, nullptr, nullptr, nullptr);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    // Response decisions are left to WebKit's default handling by returning FALSE.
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
    // A navigation stays in the view only if it is not a new-window request and goes to the
    // embedded origin, about:blank or about:srcdoc. Those about URIs must also parse for url to be
    // set.
    if (url && !new_window &&
        (url->origin() == kPageOrigin || uri == "about:blank" || uri == "about:srcdoc")) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (url && (url->scheme == "http" || url->scheme == "https" || url->scheme == "mailto" ||
                url->scheme == "tel")) {
        open_externally(url->href());
    }
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto& core = *static_cast<AppCore*>(data);
    // At commit the new document has replaced the old one, so the previous page's listener ids are
    // forgotten then.
    if (event != WEBKIT_LOAD_COMMITTED) {
        return;
    }
    for (auto& [label, window] : core.windows) {
        if (window.view == view) {
            core.page_listeners.clear_window(label);
        }
    }
}

// A hidden window must keep the page's timers exact: WebKit otherwise throttles them.
void keep_hidden_timers_exact(WebKitSettings* settings) {
    // The feature is found by identifier among all features. If this WebKit lacks it, the loop
    // changes nothing.
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (g_strcmp0(webkit_feature_get_identifier(feature), kFeatureHiddenTimerThrottling) == 0) {
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
        }
    }
    webkit_feature_list_unref(features);
}

// ---- window ---------------------------------------------------------------------------------

void send_window_event(AppCore& core, const std::string& label, WindowEvent& event) {
    // The event is passed by reference so a handler can set close_prevented on a close request.
    if (core.window_handler) {
        core.window_handler(WindowHandle(core.self.lock(), label), event);
    }
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* info = static_cast<WindowSignalData*>(data);
    WindowEvent event;
    event.kind = WindowEvent::Kind::CloseRequested;
    send_window_event(*info->core, info->label, event);
    // TRUE stops GTK's default handling, which would destroy the window.
    return event.close_prevented ? TRUE : FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* info = static_cast<WindowSignalData*>(data);
    WindowEvent event;
    event.kind = WindowEvent::Kind::Focused;
    send_window_event(*info->core, info->label, event);
    // FALSE lets GTK continue its own focus handling.
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* info = static_cast<WindowSignalData*>(data);
    WindowEvent event;
    event.kind = WindowEvent::Kind::Unfocused;
    send_window_event(*info->core, info->label, event);
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* info = static_cast<WindowSignalData*>(data);
    AppCore& core = *info->core;
    WindowEvent event;
    event.kind = WindowEvent::Kind::Destroyed;
    send_window_event(core, info->label, event);
    // The map entry and listeners go only after the handler has seen Destroyed. The
    // WindowSignalData shared with the other window signals is freed by this connection's destroy
    // notify.
    core.windows.erase(info->label);
    core.page_listeners.clear_window(info->label);
    // Destroying the last window ends the application with status 0.
    if (core.windows.empty()) {
        core.handle().exit(0);
    }
}

// The page closed its view (WebDriver does so at the end of a session).
void on_view_close(WebKitWebView*, gpointer data) {
    auto& core = *static_cast<AppCore*>(data);
    // Outside automation, a page closing its own view is ignored.
    if (core.automation) {
        core.handle().exit(0);
    }
}

void create_window(AppCore& core, const WindowConfig& config) {
    // Each window gets its own content manager. It carries the bridge script, injected into the
    // top frame before page scripts, and the reply-capable handler for kBridgeHandlerName.
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    std::string script = bridge_script(core.token);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, user_script);
    webkit_user_script_unref(user_script);
    g_signal_connect_data(manager, "script-message-with-reply-received::velomar",
                          G_CALLBACK(on_script_message), new WindowSignalData{&core, config.label},
                          delete_window_signal_data, G_CONNECT_DEFAULT);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        manager, kBridgeHandlerName, nullptr);

    // Timers in a hidden window stay exact, and scripts cannot open windows without a user action.
    WebKitSettings* settings = webkit_settings_new();
    keep_hidden_timers_exact(settings);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    // The view uses the shared web context, so start_once's scheme handler serves it. Under
    // --automation it is marked as driven by WebDriver.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core.web_context,
                                              "user-content-manager", manager, "settings", settings,
                                              "is-controlled-by-automation",
                                              core.automation ? TRUE : FALSE, nullptr));
    // The view now holds its own references to the settings and the manager.
    g_object_unref(settings);
    g_object_unref(manager); // the view keeps it
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &core);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &core);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), &core);

    GtkWidget* window = gtk_application_window_new(core.gtk_app);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    // Minimum size hints are set only when either minimum is positive; a zero side then has no
    // minimum.
    if (config.min_width > 0 || config.min_height > 0) {
        GdkGeometry geometry{};
        geometry.min_width = config.min_width;
        geometry.min_height = config.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
    gtk_window_set_deletable(GTK_WINDOW(window), config.closable);
    gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top);
    gtk_window_set_accept_focus(GTK_WINDOW(window), TRUE);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    // One WindowSignalData serves all four window signals. Only the destroy connection frees it.
    auto* info = new WindowSignalData{&core, config.label};
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), info);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), info);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), info);
    g_signal_connect_data(window, "destroy", G_CALLBACK(on_destroy), info,
                          delete_window_signal_data, G_CONNECT_DEFAULT);
    // The window enters the map before its page loads, so the first bridge messages find it.
    core.windows[config.label] = detail::MainWindow{config.label, window, view};

    std::string page = std::string(kPageOrigin) + "/" + config.url;
    webkit_web_view_load_uri(view, page.c_str());
    if (config.maximized) {
        gtk_window_maximize(GTK_WINDOW(window));
    }
    if (config.fullscreen) {
        gtk_window_fullscreen(GTK_WINDOW(window));
    }
    if (config.visible) {
        gtk_widget_show_all(window);
        if (config.focus) {
            gtk_window_present(GTK_WINDOW(window));
        }
    } else {
        // A hidden window still gets its view marked visible, so a later WindowHandle::show, which
        // shows only the window, displays the page.
        gtk_widget_show(GTK_WIDGET(view));
    }
}

// ---- automation -----------------------------------------------------------------------------

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto& core = *static_cast<AppCore*>(data);
    // A session drives only the configured window. Null is returned once it has been destroyed.
    auto it = core.windows.find(core.context.window.label);
    if (it == core.windows.end()) {
        return nullptr;
    }
    // Shown because a session may begin while the window is hidden.
    gtk_widget_show_all(it->second.window);
    return it->second.view;
}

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

// ---- application ----------------------------------------------------------------------------

void send_run_event(AppCore& core, RunEvent event) {
    // Plugins see each run event in registration order, before the application's handler.
    for (auto& plugin : core.plugins) {
        if (plugin.on_event) {
            plugin.on_event(core.handle(), event);
        }
    }
    if (core.run_handler) {
        core.run_handler(core.handle(), event);
    }
}

// Prints and ends at once with status 101, running no destructors or atexit handlers.
[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

// Only the first call does anything; later ones return at once. Order matters: the context and its
// scheme exist before any window, plugins are set up before the window, and the setup handler runs
// after it so it can reach the window.
void start_once(AppCore& core) {
    if (core.started) {
        return;
    }
    core.started = true;
    // The hold keeps the application running while no window is shown.
    g_application_hold(G_APPLICATION(core.gtk_app)); // the tray keeps the app alive when hidden

    core.web_context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(core.web_context, kScheme, on_scheme_request, &core,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(core.web_context);
    // The scheme is marked secure and CORS-enabled for pages loaded from it.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    if (core.automation) {
        webkit_web_context_set_automation_allowed(core.web_context, TRUE);
        g_signal_connect(core.web_context, "automation-started", G_CALLBACK(on_automation_started),
                         &core);
    }

    for (auto& plugin : core.plugins) {
        if (plugin.setup) {
            auto result = plugin.setup(core.handle());
            if (!result) {
                // Any failing plugin setup ends the process through fatal.
                fatal("Failed to setup app: " + result.error());
            }
        }
    }
    create_window(core, core.context.window);
    if (core.setup_handler) {
        auto result = core.setup_handler(core.handle());
        if (!result) {
            fatal("Failed to setup app: " + result.error());
        }
    }
    // Ready is sent once, after all setup.
    send_run_event(core, RunEvent{RunEvent::Kind::Ready, {}, 0});
}

void on_activate(GApplication*, gpointer data) {
    // A later activation while running finds started set and does nothing here.
    start_once(*static_cast<AppCore*>(data));
}

void on_open(GApplication*, GFile** files, gint count, const gchar*, gpointer data) {
    auto& core = *static_cast<AppCore*>(data);
    // Opening URLs may also be the first start, so setup finishes before the Opened event.
    start_once(core);
    RunEvent event{RunEvent::Kind::Opened, {}, 0};
    for (gint i = 0; i < count; ++i) {
        GFreeString uri{g_file_get_uri(files[i])};
        event.urls.emplace_back(uri.ptr);
    }
    // An open signal with no files sends nothing.
    if (!event.urls.empty()) {
        send_run_event(core, event);
    }
}

} // namespace

// ---- Responder ------------------------------------------------------------------------------

Responder::Responder(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}

bool Responder::resolve(Json value) const {
    // A default Responder without a slot, or one already answered, does nothing and returns false.
    if (!slot_ || slot_->answered.exchange(true)) {
        return false;
    }
    // The value is dumped as ASCII-only JSON, with invalid UTF-8 replaced instead of throwing.
    slot_->deliver(true, value.dump(-1, ' ', true, Json::error_handler_t::replace));
    return true;
}

bool Responder::resolve_json_text(std::string json_text) const {
    // Invalid JSON becomes a rejection, so the page still gets one answer. For example, "{1}" is
    // rejected, while "[1,2]" passes through unchanged.
    if (!Json::accept(json_text)) {
        return reject("The command's answer is not JSON.");
    }
    if (!slot_ || slot_->answered.exchange(true)) {
        return false;
    }
    slot_->deliver(true, std::move(json_text));
    return true;
}

bool Responder::reject(std::string text) const {
    if (!slot_ || slot_->answered.exchange(true)) {
        return false;
    }
    slot_->deliver(false, std::move(text));
    return true;
}

bool Responder::answered() const {
    // A responder without a slot counts as answered, since it can never answer.
    return !slot_ || slot_->answered.load();
}

// ---- AppHandle ------------------------------------------------------------------------------

AppHandle::AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

const Context& AppHandle::context() const {
    return core_->context;
}
const PackageInfo& AppHandle::package_info() const {
    return core_->context.package;
}
Runtime& AppHandle::runtime() const {
    return *core_->runtime;
}

Result<std::filesystem::path> AppHandle::app_data_dir() const {
    // For example, a data home of /home/u/.local/share and identifier org.example.App give
    // /home/u/.local/share/org.example.App. A null or empty data home fails.
    const char* data_home = g_get_user_data_dir(); // $XDG_DATA_HOME or ~/.local/share
    if (data_home == nullptr || *data_home == '\0') {
        return fail("unknown path");
    }
    return std::filesystem::path(data_home) / core_->context.identifier;
}

std::filesystem::path AppHandle::launcher_path() const {
    std::error_code error;
    // Uses the executable's resolved path. If the link cannot be read, argument 0 is used, which
    // command_line never leaves empty.
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path(core_->args.front()) : self;
}

bool AppHandle::on_main_thread() {
    // True on the thread that owns the default main context, which is the thread inside
    // g_application_run.
    return g_main_context_is_owner(g_main_context_default());
}

void AppHandle::run_on_main_thread(std::function<void()> fn) const {
    // On the main thread fn runs at once, inside the caller.
    if (on_main_thread()) {
        fn();
        return;
    }
    post_to_main_thread(std::move(fn));
}

void AppHandle::post_to_main_thread(std::function<void()> fn) const {
    // Runs fn now if the caller owns the default context, otherwise queues it. The heap copy is
    // freed by delete_function once run_function has run.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_function,
                               new std::function<void()>(std::move(fn)), delete_function);
}

Result<void> AppHandle::emit(std::string_view event, const Json& payload) const {
    // The name is checked on the calling thread so the error returns directly. Delivery runs on
    // the main thread with copies of the name and payload.
    if (!valid_event_name(event)) {
        return fail("invalid event name \"" + std::string(event) + "\"");
    }
    run_on_main_thread([core = core_, name = std::string(event), payload] {
        deliver_event(*core, nullptr, name, payload);
    });
    return {};
}

Result<void> AppHandle::emit_to(std::string_view window_label, std::string_view event,
                                const Json& payload) const {
    if (!valid_event_name(event)) {
        return fail("invalid event name \"" + std::string(event) + "\"");
    }
    // The target is captured as a string so the pointer passed to deliver_event stays valid for
    // the whole delivery.
    run_on_main_thread([core = core_, target = std::string(window_label), name = std::string(event),
                        payload] { deliver_event(*core, &target, name, payload); });
    return {};
}

std::uint32_t AppHandle::listen(std::string event, NativeListener listener) const {
    std::lock_guard lock(core_->native_mutex);
    // Each listen gets the next id, starting at 1.
    std::uint32_t id = core_->next_native++;
    core_->natives.emplace(id, std::make_pair(std::move(event), std::move(listener)));
    return id;
}

void AppHandle::unlisten(std::uint32_t id) const {
    std::lock_guard lock(core_->native_mutex);
    // An unknown id is simply ignored.
    core_->natives.erase(id);
}

std::optional<WindowHandle> AppHandle::get_window(std::string_view label) const {
    // On the main thread the window map answers. Elsewhere the map may not be read, so only the
    // configured label is accepted, and the window is checked when the handle is used.
    if (on_main_thread()) {
        if (core_->windows.find(std::string(label)) == core_->windows.end()) {
            return std::nullopt;
        }
        return WindowHandle(core_, std::string(label));
    }
    // Off the main thread the handle is checked when used.
    if (label != core_->context.window.label) {
        return std::nullopt;
    }
    return WindowHandle(core_, std::string(label));
}

void AppHandle::send_menu_event(MenuEvent event) const {
    run_on_main_thread([core = core_, event = std::move(event)] {
        // The handler runs on the main thread; without a handler nothing happens.
        if (core->menu_handler) {
            core->menu_handler(AppHandle(core), event);
        }
    });
}

void AppHandle::exit(int status) const {
    post_to_main_thread([core = core_, status] {
        // Only the first exit counts. Later ones, such as on_destroy's exit(0) after an exit has
        // begun, change nothing. ExitRequested and Exit are sent before quitting, and App::run
        // uses exit_status in place of the loop's status.
        if (core->exiting) {
            return;
        }
        core->exiting = true;
        core->exit_status = status;
        send_run_event(*core, RunEvent{RunEvent::Kind::ExitRequested, {}, status});
        send_run_event(*core, RunEvent{RunEvent::Kind::Exit, {}, status});
        g_application_quit(G_APPLICATION(core->gtk_app));
    });
}

void AppHandle::restart() const {
    // The flag is posted ahead of the exit, so App::run finds it set once the loop ends and
    // replaces the process.
    post_to_main_thread([core = core_] { core->restart_requested = true; });
    exit(0);
}

bool AppHandle::manage_any(std::type_index type, std::shared_ptr<void> value) const {
    std::lock_guard lock(core_->state_mutex);
    // emplace keeps an existing entry. A second manage for the same type returns false, and the
    // first value stays.
    return core_->states.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppHandle::state_any(std::type_index type) const {
    std::lock_guard lock(core_->state_mutex);
    auto it = core_->states.find(type);
    // Null when nothing is registered for the type.
    return it == core_->states.end() ? nullptr : it->second;
}

std::uint32_t AppHandle::add_resource(std::shared_ptr<void> resource) const {
    std::lock_guard lock(core_->resource_mutex);
    std::uint32_t id = core_->next_resource++;
    core_->resources.emplace(id, std::move(resource));
    return id;
}

std::shared_ptr<void> AppHandle::resource(std::uint32_t id) const {
    std::lock_guard lock(core_->resource_mutex);
    auto it = core_->resources.find(id);
    return it == core_->resources.end() ? nullptr : it->second;
}

bool AppHandle::close_resource(std::uint32_t id) const {
    // Declared before the lock so it is destroyed after the lock is released. The resource's
    // destructor therefore runs without resource_mutex held.
    std::shared_ptr<void> closed; // released outside the lock
    std::lock_guard lock(core_->resource_mutex);
    auto it = core_->resources.find(id);
    if (it == core_->resources.end()) {
        return false;
    }
    closed = std::move(it->second);
    core_->resources.erase(it);
    return true;
}

// ---- WindowHandle ---------------------------------------------------------------------------

WindowHandle::WindowHandle(std::shared_ptr<AppCore> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)) {}

namespace {

// Runs `action` with the window on the main thread; waits up to 15 s when called elsewhere.
template <class T>
Result<T> with_window(const std::shared_ptr<AppCore>& core, const std::string& label,
                      std::function<T(GtkWindow*)> action) {
    // The window is looked up when the task runs, so one destroyed in the meantime gives "window
    // not found".
    auto run = [core, label, action]() -> Result<T> {
        auto it = core->windows.find(label);
        if (it == core->windows.end()) {
            return fail("window not found");
        }
        return action(GTK_WINDOW(it->second.window));
    };
    if (AppHandle::on_main_thread()) {
        return run();
    }
    // The promise is shared with the posted task, so it stays alive if the wait gives up and the
    // task runs later.
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    AppHandle(core).post_to_main_thread([promise, run] { promise->set_value(run()); });
    // A main thread that does not run the task within 15 s yields "window did not answer".
    if (future.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
        return fail("window did not answer");
    }
    return future.get();
}

// Keeps only the error of a Result<bool>; the action's bool value is dropped.
Result<void> as_void(Result<bool> result) {
    if (!result) {
        return fail(result.error());
    }
    return {};
}

} // namespace

Result<void> WindowHandle::show() const {
    // Shows the window only; its view was marked visible in create_window.
    return as_void(with_window<bool>(core_, label_, [](GtkWindow* w) {
        gtk_widget_show(GTK_WIDGET(w));
        return true;
    }));
}

Result<void> WindowHandle::hide() const {
    return as_void(with_window<bool>(core_, label_, [](GtkWindow* w) {
        gtk_widget_hide(GTK_WIDGET(w));
        return true;
    }));
}

Result<void> WindowHandle::set_focus() const {
    return as_void(with_window<bool>(core_, label_, [](GtkWindow* w) {
        // Presenting raises the window and gives it focus.
        gtk_window_present(w);
        return true;
    }));
}

Result<void> WindowHandle::unminimize() const {
    return as_void(with_window<bool>(core_, label_, [](GtkWindow* w) {
        gtk_window_deiconify(w);
        return true;
    }));
}

Result<void> WindowHandle::set_taskbar_visible(bool visible) const {
    return as_void(with_window<bool>(core_, label_, [visible](GtkWindow* w) {
        // Taskbar visibility is the inverse of GTK's skip-taskbar hint.
        gtk_window_set_skip_taskbar_hint(w, !visible);
        return true;
    }));
}

Result<bool> WindowHandle::is_visible() const {
    return with_window<bool>(
        core_, label_, [](GtkWindow* w) { return gtk_widget_get_visible(GTK_WIDGET(w)) != 0; });
}

// ---- App and Builder ------------------------------------------------------------------------

App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

AppHandle App::handle() const {
    return AppHandle(core_);
}

void App::run(RunEventHandler on_run_event) {
    AppCore& core = *core_;
    core.run_handler = std::move(on_run_event);
    // With HANDLES_OPEN, URLs in argv arrive as the open signal and a plain start as activate.
    // Both get the core pointer, which stays valid because the App holds core_ during the loop.
    core.gtk_app = gtk_application_new(core.context.identifier.c_str(), G_APPLICATION_HANDLES_OPEN);
    g_signal_connect(core.gtk_app, "activate", G_CALLBACK(on_activate), &core);
    g_signal_connect(core.gtk_app, "open", G_CALLBACK(on_open), &core);
    std::vector<char*> argv;
    // argv points into the strings in core.args, which stay unchanged while g_application_run uses
    // them.
    for (auto& arg : core.args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    int status = g_application_run(G_APPLICATION(core.gtk_app), static_cast<int>(argv.size() - 1),
                                   argv.data());
    if (core.exiting) {
        status = core.exit_status;
    }
    std::fflush(nullptr);
    if (core.restart_requested) {
        // The new process takes this one's place; the bus name goes with the old connection.
        std::string launcher = handle().launcher_path().string();
        char* args[] = {launcher.data(), nullptr};
        // execv replaces the process with the launcher, run without arguments. If it fails, the
        // process ends below with the exit status.
        execv(launcher.c_str(), args);
    }
    // _Exit skips static destructors and atexit handlers; output buffers were flushed above.
    std::_Exit(status);
}

// Holds the handlers and plugins until build moves them into the core.
struct Builder::Parts {
    std::vector<Plugin> plugins;
    CommandHandler app_handler;
    MenuEventHandler menu_handler;
    WindowEventHandler window_handler;
    SetupHandler setup_handler;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(Plugin plugin) {
    parts_->plugins.push_back(std::move(plugin));
    return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
    parts_->app_handler = std::move(handler);
    return *this;
}
Builder& Builder::on_menu_event(MenuEventHandler handler) {
    parts_->menu_handler = std::move(handler);
    return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
    parts_->window_handler = std::move(handler);
    return *this;
}
Builder& Builder::setup(SetupHandler handler) {
    parts_->setup_handler = std::move(handler);
    return *this;
}

Result<App> Builder::build(Context context) {
    // Plugin names must be non-empty, must not be a core group and must be unique. Each name is
    // compared with the earlier ones.
    for (std::size_t i = 0; i < parts_->plugins.size(); ++i) {
        const std::string& name = parts_->plugins[i].name;
        if (name.empty() || is_core_group(name)) {
            return fail("invalid plugin name \"" + name + "\"");
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (parts_->plugins[j].name == name) {
                return fail("plugin " + name + " registered twice");
            }
        }
    }
    // The identifier must be a valid GApplication id before anything is created.
    if (!g_application_id_is_valid(context.identifier.c_str())) {
        return fail("invalid application identifier \"" + context.identifier + "\"");
    }
    if (context.window.label.empty()) {
        return fail("the configuration has no window");
    }
    auto core = std::make_shared<AppCore>();
    // self is set before any handle is made; otherwise handle() would hand out an empty core.
    core->self = core;
    core->context = std::move(context);
    core->plugins = std::move(parts_->plugins);
    core->app_handler = std::move(parts_->app_handler);
    core->menu_handler = std::move(parts_->menu_handler);
    core->window_handler = std::move(parts_->window_handler);
    core->setup_handler = std::move(parts_->setup_handler);
    // hardware_concurrency may report 0, so at least two threads are used.
    unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    core->runtime = std::make_unique<Runtime>(cores, 64);
    // Fills args and the automation flag from the process's own command line.
    core->args = command_line(core->automation);
    // The display is opened last. A failure returns an error instead of an App.
    if (!gtk_init_check(nullptr, nullptr)) {
        return fail("cannot open the display");
    }
    return App(core);
}

} // namespace velomar::host
