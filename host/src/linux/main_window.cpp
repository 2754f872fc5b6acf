// The configured window with its web view, its signals, and the WindowHandle requests.
#include "../bridge_script.hpp"
#include "platform.hpp"
#include "velomar/host/main_thread.hpp"
#include "velomar/support/own_environment.hpp"

namespace velomar::host {
namespace detail {
namespace {

constexpr const char* kFeatureHiddenTimerThrottling = "HiddenPageDOMTimerThrottling";
// A render node that is none: a view without compositing or DMA-BUF opens no render device.
constexpr const char* kNoRenderDevice = "/dev/null";

// A hidden window must keep the page's timers exact: WebKit otherwise throttles them.
void keep_hidden_timers_exact(WebKitSettings* settings) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (g_strcmp0(webkit_feature_get_identifier(feature), kFeatureHiddenTimerThrottling) == 0) {
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
        }
    }
    webkit_feature_list_unref(features);
}

// Settings for one small static page in one window, chosen over WebKit's defaults for a general
// browser: drawn without GPU compositing (the page has no 3D, video or WebGL, and compositing
// costs a GL context and its buffers in the processes) and without a back-forward page cache (the
// page never navigates). A WebDriver session keeps the default compositing: this WebKit's
// screenshots of an uncomposited view never answer.
void configure_for_small_page(WebKitSettings* settings, bool automation) {
    if (!automation) {
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    webkit_settings_set_enable_page_cache(settings, FALSE);
}

// The window's icon from the configuration's PNG; bytes that do not decode leave none.
void set_window_icon(GtkWindow* window, std::string_view png) {
    if (png.empty()) {
        return;
    }
    support::GObjectRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (loader == nullptr) {
        return;
    }
    const bool written = gdk_pixbuf_loader_write(
        loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
    if (gdk_pixbuf_loader_close(loader.get(), nullptr) && written) {
        gtk_window_set_icon(window, gdk_pixbuf_loader_get_pixbuf(loader.get()));
    }
}

void send_window_event(AppCore& core, const std::string& label, WindowEvent& event) {
    if (core.handlers.window) {
        core.handlers.window(WindowHandle(core.self.lock(), label), event);
    }
}

bool send_window_event(gpointer data, WindowEvent::Kind kind) {
    auto* info = static_cast<WindowSignalData*>(data);
    WindowEvent event;
    event.kind = kind;
    send_window_event(*info->core, info->label, event);
    return event.close_prevented;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    return send_window_event(data, WindowEvent::Kind::CloseRequested) ? TRUE : FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    send_window_event(data, WindowEvent::Kind::Focused);
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    send_window_event(data, WindowEvent::Kind::Unfocused);
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* info = static_cast<WindowSignalData*>(data);
    AppCore& core = *info->core;
    send_window_event(data, WindowEvent::Kind::Destroyed);
    core.platform->windows.erase(info->label);
    core.page_listeners.clear_window(info->label);
    if (core.platform->windows.empty()) {
        core.handle().exit(0);
    }
}

// The page closed its view (WebDriver does so at the end of a session).
void on_view_close(WebKitWebView*, gpointer data) {
    auto& core = *static_cast<AppCore*>(data);
    if (core.automation) {
        core.handle().exit(0);
    }
}

WebKitWebView* create_view(AppCore& core, const WindowConfig& config) {
    support::GObjectRef<WebKitUserContentManager> manager(webkit_user_content_manager_new());
    connect_bridge(core, manager.get(), config.label);
    support::GObjectRef<WebKitSettings> settings(webkit_settings_new());
    keep_hidden_timers_exact(settings.get());
    configure_for_small_page(settings.get(), core.automation);
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core.platform->web_context.get(),
                     "user-content-manager", manager.get(), "settings", settings.get(),
                     "is-controlled-by-automation", core.automation ? TRUE : FALSE, nullptr));
    connect_navigation(core, view);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), &core);
    return view;
}

} // namespace

void delete_window_signal_data(gpointer data, GClosure*) {
    delete static_cast<WindowSignalData*>(data);
}

// The page is served from memory and needs no resource cache: the smallest cache model, which also
// turns off the memory cache. With nothing cached to give back, WebKit's memory-pressure monitor,
// which otherwise polls the system's memory every few seconds for as long as the tray application
// runs, is turned off through WebKit's own switch; the web process then has no memory-pressure
// handler either. A view drawn without GPU compositing never shows DMA-BUF buffers, so their
// renderer is switched off too: the web process then sets up no EGL display at its start, which
// is about a third of its start-up. Nor does such a view render on a GPU device, yet WebKit
// opens an EGL display in this process (loading the GL driver) only to find the device's node
// and hand it to the web process; WebKit's switch that names the node skips that search, and
// names none here. WebDriver sessions keep both with the compositing they keep. A switch the
// user has set stays as set, and programs started from here inherit none of them.
WebKitWebContext* new_web_context(bool automation) {
    support::set_own_variable("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1");
    if (!automation) {
        support::set_own_variable("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
        support::set_own_variable("WEBKIT_WEB_RENDER_DEVICE_FILE", kNoRenderDevice);
    }
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return context;
}

void create_window(AppCore& core, const WindowConfig& config) {
    assert_main_thread();
    WebKitWebView* view = create_view(core, config);
    GtkWidget* window = gtk_application_window_new(core.platform->gtk_app.get());
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    set_window_icon(GTK_WINDOW(window), core.context.icon_png);
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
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

    auto* info = new WindowSignalData{&core, config.label};
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), info);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), info);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), info);
    g_signal_connect_data(window, "destroy", G_CALLBACK(on_destroy), info,
                          delete_window_signal_data, G_CONNECT_DEFAULT);
    core.platform->windows[config.label] = MainWindow{window, view};

    std::string page = std::string(kPageOrigin) + "/" + config.url;
    webkit_web_view_load_uri(view, page.c_str());
    if (config.maximized) {
        gtk_window_maximize(GTK_WINDOW(window));
    }
    if (config.fullscreen) {
        gtk_window_fullscreen(GTK_WINDOW(window));
    }
    gtk_widget_show(GTK_WIDGET(view));
    gtk_widget_realize(window); // a realized window takes the application's menu bar when it is set
}

void show_window(AppCore& core, const WindowConfig& config) {
    assert_main_thread();
    auto it = core.platform->windows.find(config.label);
    if (it == core.platform->windows.end() || !config.visible) {
        return;
    }
    gtk_widget_show_all(it->second.window);
    if (config.focus) {
        gtk_window_present(GTK_WINDOW(it->second.window));
    }
}

bool has_window(AppCore& core, const std::string& label) {
    assert_main_thread();
    return core.platform->windows.count(label) != 0;
}

} // namespace detail

// ---- WindowHandle ---------------------------------------------------------------------------

WindowHandle::WindowHandle(std::shared_ptr<detail::AppCore> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)) {}

namespace {

// Runs `action` with the window on the main thread; a caller elsewhere waits for it.
template <class T>
Result<T> with_window(const std::shared_ptr<detail::AppCore>& core, const std::string& label,
                      std::function<T(GtkWindow*)> action) {
    auto answer = wait_for_main_thread<Result<T>>([core, label, action]() -> Result<T> {
        auto& windows = core->platform->windows;
        auto it = windows.find(label);
        if (it == windows.end()) {
            return fail("window not found");
        }
        return action(GTK_WINDOW(it->second.window));
    });
    if (!answer) {
        return fail("window did not answer");
    }
    return std::move(*answer);
}

Result<void> with_window(const std::shared_ptr<detail::AppCore>& core, const std::string& label,
                         std::function<void(GtkWindow*)> action) {
    auto done = with_window<bool>(core, label, [action](GtkWindow* window) {
        action(window);
        return true;
    });
    if (!done) {
        return fail(done.error());
    }
    return {};
}

} // namespace

Result<void> WindowHandle::show() const {
    return with_window(core_, label_, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}

Result<void> WindowHandle::hide() const {
    return with_window(core_, label_, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}

Result<void> WindowHandle::set_focus() const {
    return with_window(core_, label_, [](GtkWindow* w) { gtk_window_present(w); });
}

Result<void> WindowHandle::unminimize() const {
    return with_window(core_, label_, [](GtkWindow* w) { gtk_window_deiconify(w); });
}

Result<void> WindowHandle::set_taskbar_visible(bool visible) const {
    return with_window(core_, label_,
                       [visible](GtkWindow* w) { gtk_window_set_skip_taskbar_hint(w, !visible); });
}

Result<bool> WindowHandle::is_visible() const {
    return with_window<bool>(
        core_, label_, [](GtkWindow* w) { return gtk_widget_get_visible(GTK_WIDGET(w)) != 0; });
}

Result<void> WindowHandle::execute_editing_command(EditingCommand command) const {
    // In the order of EditingCommand.
    static constexpr const char* kNames[] = {
        WEBKIT_EDITING_COMMAND_UNDO,  WEBKIT_EDITING_COMMAND_REDO,
        WEBKIT_EDITING_COMMAND_CUT,   WEBKIT_EDITING_COMMAND_COPY,
        WEBKIT_EDITING_COMMAND_PASTE, WEBKIT_EDITING_COMMAND_SELECT_ALL};
    const char* name = kNames[static_cast<std::size_t>(command)];
    auto answer =
        wait_for_main_thread<Result<void>>([core = core_, label = label_, name]() -> Result<void> {
            auto& windows = core->platform->windows;
            auto it = windows.find(label);
            if (it == windows.end()) {
                return fail("window not found");
            }
            webkit_web_view_execute_editing_command(it->second.view, name);
            return {};
        });
    return answer ? std::move(*answer) : fail("window did not answer");
}

} // namespace velomar::host
