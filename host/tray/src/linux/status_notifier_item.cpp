// The tray icon as a StatusNotifierItem: the item's properties and methods on the session bus,
// its menu through a dbusmenu server, and its registration with the status notifier watcher.
#include "menu_impl.hpp"

#include <gio/gio.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

namespace velomar::tray {
namespace {

// The item's D-Bus interface name, used both when registering the object and when emitting its
// signals.
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// Every property is read-only, which is why the vtable below has no property setter; the signals
// listed here are the ones emitted through Impl::signal.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <property name="XAyatanaLabelGuide" type="s" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
  </interface>
</node>)xml";

Result<void> check_text(const std::optional<std::string>& text, const char* what) {
    // A nullopt text is accepted as meaning "remove it".
    if (text && !g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr)) {
        return host::fail(std::string(what) + " is not valid UTF-8");
    }
    return {};
}

Result<void> check_image(const Image& image) {
    // The buffer must hold exactly four bytes per pixel: a 16 x 16 image needs 1024 bytes.
    if (image.width <= 0 || image.height <= 0 ||
        image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
        return host::fail("tray image has no pixels or the wrong size");
    }
    return {};
}

} // namespace

// The item's state and its bus registration. The D-Bus callbacks get a raw pointer to this Impl,
// which stays put on the heap even when the unique_ptr holding it moves.
struct TrayIcon::Impl {
    std::string id;
    Image icon;
    std::string icon_name;
    std::string icon_theme_path;
    bool icon_is_template = false;
    std::string tooltip;
    std::string title;
    // Copied from menu_on_left_click and published as ItemIsMenu; it also decides whether menu
    // openings are reported as clicks.
    bool item_is_menu = true;
    std::optional<Menu> menu;
    std::function<void(const std::string&)> on_menu_event;
    std::function<void(const TrayIconEvent&)> on_tray_icon_event;

    // Null when there is no session bus; object_id and watch_id then stay 0, and signal() drops
    // every change.
    support::GObjectRef<GDBusConnection> bus;
    support::GObjectRef<DbusmenuServer> menu_server;
    GDBusNodeInfo* node = nullptr;
    guint object_id = 0;
    guint watch_id = 0;
    gulong about_to_show_handler = 0;
    gulong opened_handler = 0;
    // Monotonic time in microseconds of the last counted menu opening; 0 means none has been
    // counted yet.
    gint64 last_menu_opening = 0;

    // The menu signal handlers are disconnected first because they call into this Impl;
    // on_activate is cleared last because the Menu may outlive the icon through the caller's
    // copies.
    ~Impl() {
        if (menu && about_to_show_handler != 0) {
            g_signal_handler_disconnect(menu->impl()->root.get(), about_to_show_handler);
        }
        if (menu && opened_handler != 0) {
            g_signal_handler_disconnect(menu->impl()->root.get(), opened_handler);
        }
        if (watch_id != 0) {
            g_bus_unwatch_name(watch_id);
        }
        if (object_id != 0) {
            g_dbus_connection_unregister_object(bus.get(), object_id);
        }
        if (node != nullptr) {
            g_dbus_node_info_unref(node);
        }
        if (menu) {
            menu->impl()->on_activate = nullptr;
        }
    }

    GVariant* pixmap() const {
        GVariantBuilder pixmaps;
        // One pixmap entry is sent, holding the current icon at its own size.
        g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
        // ARGB32 in network byte order: A, R, G, B per pixel.
        std::vector<std::uint8_t> argb(icon.rgba.size());
        // Each RGBA pixel is reordered to ARGB: (10, 20, 30, 255) becomes (255, 10, 20, 30).
        for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
            argb[i] = icon.rgba[i + 3];
            argb[i + 1] = icon.rgba[i];
            argb[i + 2] = icon.rgba[i + 1];
            argb[i + 3] = icon.rgba[i + 2];
        }
        // g_variant_new_fixed_array copies the bytes, so argb may go out of scope once this
        // returns.
        GVariant* bytes =
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        g_variant_builder_add(&pixmaps, "(ii@ay)", icon.width, icon.height, bytes);
        return g_variant_builder_end(&pixmaps);
    }

    // Builds each property on demand from the current fields, so a panel that rereads a property
    // after a New* signal sees the latest value.
    GVariant* property(const char* name) const {
        const std::string_view n(name);
        if (n == "Category") {
            // Category and Status are fixed: the item is always reported as an active application
            // status item.
            return g_variant_new_string("ApplicationStatus");
        }
        if (n == "Id") {
            return g_variant_new_string(id.c_str());
        }
        // The title backs both the standard Title and the Ayatana label shown beside the icon.
        if (n == "Title" || n == "XAyatanaLabel") {
            return g_variant_new_string(title.c_str());
        }
        if (n == "Status") {
            return g_variant_new_string("Active");
        }
        if (n == "WindowId") {
            return g_variant_new_int32(0);
        }
        if (n == "IconPixmap") {
            return pixmap();
        }
        if (n == "IconName") {
            return g_variant_new_string(icon_name.c_str());
        }
        if (n == "IconThemePath") {
            return g_variant_new_string(icon_theme_path.c_str());
        }
        // No overlay or attention pixmaps are ever offered: an empty array of the pixmap type is
        // sent.
        if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") {
            return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
        }
        // The tooltip's fields are icon name, pixmaps, title and description; only the title slot
        // carries the tooltip text.
        if (n == "ToolTip") {
            return g_variant_new("(s@a(iiay)ss)", "",
                                 g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                                 tooltip.c_str(), "");
        }
        if (n == "ItemIsMenu") {
            return g_variant_new_boolean(item_is_menu);
        }
        if (n == "Menu") {
            // Without a menu server, "/" tells the panel that there is no menu.
            return g_variant_new_object_path(menu_server ? TrayIcon::kMenuPath : "/");
        }
        // OverlayIconName, AttentionIconName, AttentionMovieName, XAyatanaLabelGuide: none.
        return g_variant_new_string("");
    }

    void signal(const char* name, GVariant* args = nullptr) const {
        if (object_id == 0) {
            // Nobody consumes a floating args value here, so it is sunk and released to avoid
            // leaking it.
            if (args != nullptr) {
                g_variant_unref(g_variant_ref_sink(args));
            }
            return;
        }
        // A null destination broadcasts the signal to every listener on the bus.
        g_dbus_connection_emit_signal(bus.get(), nullptr, TrayIcon::kItemPath, kItemInterface, name,
                                      args, nullptr);
    }

    // Runs each time the watcher name gets an owner. NO_AUTO_START keeps the call from launching a
    // watcher that is not running.
    void register_with_watcher() const {
        // No reply is awaited: a watcher that refuses or vanishes changes nothing here, and
        // the next watcher to appear gets the registration again.
        g_dbus_connection_call(
            bus.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
            g_variant_new("(s)", g_dbus_connection_get_unique_name(bus.get())), nullptr,
            G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    }

    // Every click is reported as a single release (Up) with the panel's position; nothing happens
    // without a handler.
    void clicked(TrayIconEvent::Button button, int x, int y) const {
        if (on_tray_icon_event) {
            TrayIconEvent event;
            event.kind = TrayIconEvent::Kind::Click;
            event.button = button;
            event.state = TrayIconEvent::ButtonState::Up;
            event.x = x;
            event.y = y;
            on_tray_icon_event(event);
        }
    }

    // Panels announce a menu's opening both ways (AboutToShow, and the "opened" event), some
    // with both: one opening within half a second counts once.
    void menu_opening() {
        // Example: openings at 1.0 s, 1.3 s and 1.6 s count at 1.0 s and 1.6 s; the one at 1.3 s
        // is dropped, and since it does not move last_menu_opening, the one at 1.6 s is 0.6 s past
        // the last counted one.
        const gint64 now = g_get_monotonic_time();
        if (last_menu_opening != 0 && now - last_menu_opening < G_USEC_PER_SEC / 2) {
            return;
        }
        last_menu_opening = now;
        // The panel gives no position for a menu opening, so 0, 0 is reported.
        clicked(TrayIconEvent::Button::Left, 0, 0);
    }
};

namespace {

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    // data is the Impl pointer given at registration; the object is unregistered in ~Impl before
    // that pointer goes stale.
    auto* impl = static_cast<TrayIcon::Impl*>(data);
    const std::string_view name(method);
    // Answer first: a handler may take its time or end the process.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    gint32 x = 0, y = 0;
    // Scroll carries (is), not (ii), so it must return before the unpack below; scrolling is
    // ignored.
    if (name == "Scroll") {
        return;
    }
    g_variant_get(parameters, "(ii)", &x, &y);
    if (name == "Activate") {
        impl->clicked(TrayIconEvent::Button::Left, x, y);
    } else if (name == "SecondaryActivate") {
        // SecondaryActivate is the middle button and ContextMenu the right one.
        impl->clicked(TrayIconEvent::Button::Middle, x, y);
    } else if (name == "ContextMenu") {
        impl->clicked(TrayIconEvent::Button::Right, x, y);
    }
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* property, GError**, gpointer data) {
    return static_cast<TrayIcon::Impl*>(data)->property(property);
}

// No set_property callback is needed because every property is read-only.
const GDBusInterfaceVTable kVTable = {on_method_call, on_get_property, nullptr, {}};

// An AboutToShow on the root means the menu is about to open; it is connected only when
// item_is_menu is set.
gboolean on_root_about_to_show(DbusmenuMenuitem*, gpointer data) {
    static_cast<TrayIcon::Impl*>(data)->menu_opening();
    return FALSE;
}

gboolean on_root_event(DbusmenuMenuitem*, const gchar* name, GVariant*, guint, gpointer data) {
    if (g_strcmp0(name, "opened") == 0) {
        static_cast<TrayIcon::Impl*>(data)->menu_opening();
    }
    return FALSE;
}

// Unregistering an item is never requested: when the watcher vanishes, nothing is done here.
void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    static_cast<TrayIcon::Impl*>(data)->register_with_watcher();
}

} // namespace

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrayIcon::~TrayIcon() = default;

Result<std::shared_ptr<TrayIcon>> TrayIcon::create(TrayIconOptions options) {
    // All inputs are checked before anything is built, so a failure leaves no bus object or
    // handlers behind.
    if (auto checked = check_image(options.icon); !checked) {
        return host::fail(checked.error());
    }
    if (auto checked = check_text(options.tooltip, "tooltip"); !checked) {
        return host::fail(checked.error());
    }
    if (auto checked = check_text(options.title, "title"); !checked) {
        return host::fail(checked.error());
    }
    auto impl = std::make_unique<Impl>();
    impl->id = std::move(options.id);
    impl->icon = std::move(options.icon);
    impl->icon_name = std::move(options.icon_name);
    impl->icon_theme_path = std::move(options.icon_theme_path);
    impl->icon_is_template = options.icon_is_template;
    // An absent tooltip or title is stored as an empty string, which the properties send as
    // "none".
    impl->tooltip = options.tooltip.value_or("");
    impl->title = options.title.value_or("");
    impl->item_is_menu = options.menu_on_left_click;
    impl->menu = std::move(options.menu);
    impl->on_menu_event = std::move(options.on_menu_event);
    impl->on_tray_icon_event = std::move(options.on_tray_icon_event);
    if (impl->menu) {
        // The raw pointer stays valid for the icon's life; ~Impl clears on_activate and
        // disconnects both root handlers so the menu never calls it afterwards.
        Impl* raw = impl.get();
        impl->menu->impl()->on_activate = [raw](const std::string& item_id) {
            if (raw->on_menu_event) {
                raw->on_menu_event(item_id);
            }
        };
        // Only panels that open the menu on a left click get its openings reported as clicks,
        // since they call no Activate.
        if (impl->item_is_menu) {
            DbusmenuMenuitem* root = impl->menu->impl()->root.get();
            impl->about_to_show_handler =
                g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW,
                                 G_CALLBACK(on_root_about_to_show), raw);
            impl->opened_handler = g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_EVENT,
                                                    G_CALLBACK(on_root_event), raw);
        }
    }

    // Without a session bus there is nowhere to show the item; it keeps its state silently.
    impl->bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!impl->bus) {
        // This icon has no bus object or watcher and no menu server; its setters still update its
        // state.
        return std::shared_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
    }

    GError* raw_error = nullptr;
    impl->node = g_dbus_node_info_new_for_xml(kItemXml, &raw_error);
    support::GErrorPtr error(raw_error);
    // If this fails, impl is destroyed here, and its destructor undoes the menu handlers already
    // connected.
    if (impl->node == nullptr) {
        return host::fail(std::string("tray icon could not be built: ") + error->message);
    }
    // interfaces[0] is the single interface that kItemXml declares.
    impl->object_id =
        g_dbus_connection_register_object(impl->bus.get(), kItemPath, impl->node->interfaces[0],
                                          &kVTable, impl.get(), nullptr, &raw_error);
    error.reset(raw_error);
    if (impl->object_id == 0) {
        return host::fail(std::string("tray icon could not be built: ") + error->message);
    }
    if (impl->menu) {
        // The menu server exists only when there is a menu, which is what makes the Menu property
        // point at kMenuPath.
        impl->menu_server.reset(dbusmenu_server_new(kMenuPath));
        dbusmenu_server_set_root(impl->menu_server.get(), impl->menu->impl()->root.get());
    }
    // on_watcher_appeared also fires straight away when a watcher already owns the name, so the
    // item registers now and again after each restart of a watcher.
    impl->watch_id =
        g_bus_watch_name_on_connection(impl->bus.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       on_watcher_appeared, nullptr, impl.get(), nullptr);
    return std::shared_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

const std::string& TrayIcon::id() const {
    return impl_->id;
}

Result<void> TrayIcon::set_icon(const Image& image, const std::optional<std::string>& name) {
    // Both checks run before any field changes, so a rejected call leaves the icon as it was.
    if (auto checked = check_image(image); !checked) {
        return checked;
    }
    if (auto checked = check_text(name, "icon name"); !checked) {
        return checked;
    }
    impl_->icon = image;
    // A nullopt name keeps the previous themed icon name; only the pixels change.
    if (name) {
        impl_->icon_name = *name;
    }
    // One NewIcon covers both the pixels and the name, so the panel rereads them together.
    impl_->signal("NewIcon");
    return {};
}

Result<void> TrayIcon::set_icon_as_template(bool is_template) {
    // StatusNotifierItem has no template images: hosts draw the pixels as sent.
    impl_->icon_is_template = is_template;
    return {};
}

Result<void> TrayIcon::set_tooltip(const std::optional<std::string>& tooltip) {
    if (auto checked = check_text(tooltip, "tooltip"); !checked) {
        return checked;
    }
    // An empty string here makes the tooltip property carry no text, which removes it.
    impl_->tooltip = tooltip.value_or("");
    impl_->signal("NewToolTip");
    return {};
}

Result<void> TrayIcon::set_title(const std::optional<std::string>& title) {
    if (auto checked = check_text(title, "title"); !checked) {
        return checked;
    }
    impl_->title = title.value_or("");
    impl_->signal("NewTitle");
    // Both signals are sent so that panels that watch only the Ayatana label also see the change;
    // its guide text is empty.
    impl_->signal("XAyatanaNewLabel", g_variant_new("(ss)", impl_->title.c_str(), ""));
    return {};
}

std::string TrayIcon::bus_name() const {
    // Empty when there is no session bus, as the header promises.
    return impl_->bus ? g_dbus_connection_get_unique_name(impl_->bus.get()) : "";
}

} // namespace velomar::tray
