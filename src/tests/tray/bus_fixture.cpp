/*
 * Gives each test process a private D-Bus daemon through a global gtest environment, and gives
 * tests a Panel that connects to it as a second, separate client. From construction on, a Panel
 * logs every StatusNotifierItem signal it sees. After become_watcher it also owns the watcher name
 * and logs each RegisterStatusNotifierItem call. Every blocking helper (call, spin_until,
 * read_menu, click_menu, read_item) pumps the default main context while it waits, so the item's
 * own handlers on this thread can answer. read_menu and read_item turn the dbusmenu layout and the
 * item properties into plain structs for assertions.
 */
#include "bus_fixture.hpp"

#include <cstdlib>
#include <thread>

namespace velomar::shell::testing {
namespace {

// Each test process gets a bus of its own, so tests that play the one watcher can run in parallel.
class PrivateBus final : public ::testing::Environment {
public:
    // Runs once before the first test. g_test_dbus_up starts the daemon and sets
    // DBUS_SESSION_BUS_ADDRESS to it, and Panel's constructor reads that variable later.
    void SetUp() override {
        // Starting the bus clears DISPLAY; the menu tests need the display back.
        const char* display = g_getenv("DISPLAY");
        // Copied into a string before the bus starts, because the pointer g_getenv returned need
        // not stay valid once the variable is unset.
        const std::string kept = display != nullptr ? display : "";
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
        // DISPLAY is put back only when it was set and non-empty. Otherwise the process stays
        // without it.
        if (!kept.empty()) {
            g_setenv("DISPLAY", kept.c_str(), TRUE);
        }
    }
    void TearDown() override {
        // Connections may still hold the bus; stop the daemon without waiting for them. The
        // object is left to the process's end: disposing it waits for the shared connection.
        g_test_dbus_stop(bus_);
    }

private:
    GTestDBus* bus_ = nullptr;
};

// Registering at static initialisation gives the environment to gtest, which runs SetUp before any
// test. The returned pointer is kept only so the call has somewhere to go.
[[maybe_unused]] const auto* const kBus = ::testing::AddGlobalTestEnvironment(new PrivateBus);

// Introspection data for the one watcher method the tests need. become_watcher exports its first
// interface at /StatusNotifierWatcher.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  </interface>
</node>)xml";

} // namespace

// Static trampolines for the GDBus C callbacks. Each one receives the Panel as user data and, as a
// friend, appends to its private record vectors.
struct PanelCallbacks {
    // Every method call gets an empty reply, so a caller never runs into its timeout. Only
    // RegisterStatusNotifierItem is recorded. Its borrowed string is copied into the vector before
    // the parameters are released.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
        auto* panel = static_cast<Panel*>(data);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            panel->registrations_.emplace_back(service);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    // Logs only the member name of each matched signal and drops sender and arguments, so
    // signal_count can tell signals apart by name alone.
    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* name, GVariant*, gpointer data) {
        static_cast<Panel*>(data)->signal_names_.emplace_back(name);
    }
};

// Checks done before each iteration, so a condition that already holds returns at once without
// dispatching anything. A non-blocking iteration keeps the deadline checkable, and a 2 ms sleep
// when nothing was dispatched avoids spinning the CPU. Example: with the default 30 s limit and
// done never true, it returns false at the first check after the 30 s mark.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        if (!g_main_context_iteration(nullptr, FALSE)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return true;
}

// A condition that never holds turns spin_until into a fixed-length pump. The false it returns is
// the expected result and is discarded.
void spin_for(std::chrono::milliseconds span) {
    (void)spin_until([] { return false; }, span);
}

// Opens a connection of its own rather than the shared session one, so the panel and the item
// under test are distinct peers on the bus. MESSAGE_BUS_CONNECTION makes the sync constructor also
// say Hello, so the connection has a unique name when it returns.
Panel::Panel() {
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_NE(address, nullptr);
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    EXPECT_NE(connection_, nullptr) << (error ? error->message : "");
    // The error's message was only needed for the failure text above, so it is freed here either
    // way.
    if (error != nullptr) {
        g_error_free(error);
    }
    // Matches every signal on the item interface from any sender, path and member, starting now.
    // The id is kept so the destructor can unsubscribe.
    signals_ = g_dbus_connection_signal_subscribe(
        connection_, nullptr, "org.kde.StatusNotifierItem", nullptr, nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, PanelCallbacks::on_signal, this, nullptr);
}

// Order matters. The watcher object, the owned name and the subscription all carry this Panel as
// user data, so they are dropped while the Panel and the connection are still alive. Only after
// that is the connection closed and released.
Panel::~Panel() {
    stop_watcher();
    g_dbus_connection_signal_unsubscribe(connection_, signals_);
    if (watcher_node_ != nullptr) {
        g_dbus_node_info_unref(watcher_node_);
    }
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
}

// Issues the call asynchronously and spins the main context until the callback reports, instead of
// using the sync call. This lets a service that answers from this same thread's context reply. The
// callback stores the reply (null on error) and the error text in the local Wait. A floating args
// value is consumed by the call, so callers pass g_variant_new results without unreffing them.
GVariant* Panel::call(const std::string& dest, const std::string& path, const std::string& iface,
                      const std::string& method, GVariant* args, std::string* error_text) {
    struct Wait {
        bool done = false;
        GVariant* reply = nullptr;
        std::string error;
    } wait;
    g_dbus_connection_call(
        connection_, dest.c_str(), path.c_str(), iface.c_str(), method.c_str(), args, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 20000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* w = static_cast<Wait*>(data);
            GError* error = nullptr;
            w->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (error != nullptr) {
                w->error = error->message;
                g_error_free(error);
            }
            w->done = true;
        },
        &wait);
    // A null return with error text means the D-Bus call failed. A non-null reply belongs to the
    // caller, who must unref it.
    EXPECT_TRUE(spin_until([&] { return wait.done; }));
    if (error_text != nullptr) {
        *error_text = wait.error;
    }
    return wait.reply;
}

// Properties.Get wraps the value as (v). The inner value is unboxed and the outer reply released,
// so the caller owns the returned value. The result is null when the Get fails.
GVariant* Panel::item_property(const std::string& dest, const std::string& name) {
    GVariant* reply = call(dest, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()));
    if (reply == nullptr) {
        return nullptr;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

// The node info is parsed once and reused, so stop_watcher followed by become_watcher exports the
// same interface again. The object is exported before the name is requested, so an item that
// reacts to the name appearing finds the method ready. ASSERT here ends only this function when
// the name is not acquired in time.
void Panel::become_watcher() {
    if (watcher_node_ == nullptr) {
        watcher_node_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    }
    static const GDBusInterfaceVTable vtable = {PanelCallbacks::on_call, nullptr, nullptr, {}};
    watcher_object_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher",
                                                        watcher_node_->interfaces[0], &vtable, this,
                                                        nullptr, nullptr);
    bool owned = false;
    // With no flags, a name that another connection holds is queued instead of acquired. In that
    // case the spin below runs to its limit.
    watcher_name_ = g_bus_own_name_on_connection(
        connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) { *static_cast<bool*>(data) = true; },
        nullptr, &owned, nullptr);
    ASSERT_TRUE(spin_until([&] { return owned; }));
}

// Each step is guarded by its id and resets it to 0, so a second call, such as the destructor's
// after a test stopped the watcher, does nothing. Releasing the name lets a later become_watcher
// take it again.
void Panel::stop_watcher() {
    if (watcher_name_ != 0) {
        g_bus_unown_name(watcher_name_);
        watcher_name_ = 0;
    }
    if (watcher_object_ != 0) {
        g_dbus_connection_unregister_object(connection_, watcher_object_);
        watcher_object_ = 0;
    }
}

// Counts over every signal logged since construction, so the result only grows. Tests compare it
// against a baseline taken earlier.
int Panel::signal_count(const std::string& name) const {
    int n = 0;
    for (const auto& seen : signal_names_) {
        n += seen == name ? 1 : 0;
    }
    return n;
}

// Retries GetLayout from parent 0 with depth -1 and an empty property list until a reply arrives,
// because the menu server may not be exported yet. Only the root's direct children are decoded.
// Each one is unboxed from its variant into id, label, enabled and a separator flag.
std::vector<PanelMenuEntry> read_menu(Panel& panel, const std::string& dest) {
    GVariant* reply = nullptr;
    // The menu server exports itself once its own bus connection is ready.
    EXPECT_TRUE(spin_until([&] {
        reply = panel.call(dest, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        return reply != nullptr;
    }));
    std::vector<PanelMenuEntry> entries;
    if (reply == nullptr) {
        return entries;
    }
    guint revision = 0;
    GVariant* root = nullptr;
    // The reply is (revision, root). The revision is read but not used. The root is (id,
    // properties, children), so child index 2 is its array of entries.
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        PanelMenuEntry entry;
        GVariant* props = nullptr;
        // Passing nullptr for the trailing @av skips each entry's own children.
        g_variant_get(child, "(i@a{sv}@av)", &entry.id, &props, nullptr);
        const gchar* text = nullptr;
        if (g_variant_lookup(props, "label", "&s", &text)) {
            entry.label = text;
        }
        // A missing enabled key keeps the entry enabled, and a missing label leaves it empty.
        gboolean enabled = TRUE;
        if (g_variant_lookup(props, "enabled", "b", &enabled)) {
            entry.enabled = enabled;
        }
        const gchar* type = nullptr;
        // Only a type of exactly separator sets the flag. An entry with no type stays false.
        entry.separator =
            g_variant_lookup(props, "type", "&s", &type) && std::string(type) == "separator";
        entries.push_back(entry);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return entries;
}

// Reads the layout again first, so the id matches the current menu. Only the first entry whose
// label matches exactly gets the clicked event. Any reply, error or not, is dropped, then a 50 ms
// spin lets the item's handler run. When no label matches, a failure is recorded and the test goes
// on.
void click_menu(Panel& panel, const std::string& dest, const std::string& label) {
    for (const auto& entry : read_menu(panel, dest)) {
        if (entry.label == label) {
            GVariant* reply = panel.call(
                dest, "/MenuBar", "com.canonical.dbusmenu", "Event",
                g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u));
            if (reply != nullptr) {
                g_variant_unref(reply);
            }
            spin_for(std::chrono::milliseconds(50));
            return;
        }
    }
    ADD_FAILURE() << "no menu entry " << label;
}

// Each property is fetched with its own Get, and a failed Get leaves the field at its default
// (empty, false or 0). From the ToolTip structure only the third field, the title, is kept. Pixels
// are copied only when IconPixmap holds exactly one pixmap. With none or several, the size stays 0
// and the bytes empty.
ItemState read_item(Panel& panel, const std::string& dest) {
    ItemState state;
    auto text = [&](const char* name) {
        std::string out;
        if (GVariant* v = panel.item_property(dest, name)) {
            out = g_variant_get_string(v, nullptr);
            g_variant_unref(v);
        }
        return out;
    };
    state.id = text("Id");
    state.title = text("Title");
    state.label = text("XAyatanaLabel");
    state.menu_path = text("Menu");
    if (GVariant* v = panel.item_property(dest, "ItemIsMenu")) {
        state.item_is_menu = g_variant_get_boolean(v);
        g_variant_unref(v);
    }
    if (GVariant* v = panel.item_property(dest, "ToolTip")) {
        const gchar* title = nullptr;
        g_variant_get(v, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
        state.tooltip = title;
        g_variant_unref(v);
    }
    if (GVariant* v = panel.item_property(dest, "IconPixmap")) {
        if (g_variant_n_children(v) == 1) {
            GVariant* pixmap = g_variant_get_child_value(v, 0);
            GVariant* bytes = nullptr;
            g_variant_get(pixmap, "(ii@ay)", &state.icon_width, &state.icon_height, &bytes);
            gsize n = 0;
            const auto* data =
                static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
            state.icon_argb.assign(data, data + n);
            g_variant_unref(bytes);
            g_variant_unref(pixmap);
        }
        g_variant_unref(v);
    }
    return state;
}

} // namespace velomar::shell::testing
