/*
 * Backs MenuItem and Menu with libdbusmenu-glib menu items. MenuItem::create checks the text,
 * keeps it unescaped in the shared Impl and puts an escaped label and the enabled flag on a new
 * dbusmenu item; the setters write through that same Impl, so every copy sees the change.
 * Menu::create appends separators and items under a new root in the order given, marks each item
 * as taken, and connects its activation signal to a callback that passes the item's id to the
 * menu's on_activate. Destroying a Menu::Impl disconnects those callbacks and frees the items for
 * another menu.
 */
#include "menu_impl.hpp"

#include <glib.h>

namespace velomar::tray {
namespace {

// dbusmenu reads "_" as a mnemonic marker; a literal one is written twice.
std::string escape_mnemonics(std::string_view text) {
    // Each underscore is doubled, so "Save_As" becomes "Save__As" and is shown with a literal
    // underscore rather than a mnemonic.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '_') {
            out += '_';
        }
    }
    return out;
}

// The label reaches dbusmenu as a C string, so an embedded NUL would silently cut it short; such
// text is refused along with invalid UTF-8.
Result<void> check_text(std::string_view text) {
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) ||
        text.find('\0') != std::string_view::npos) {
        return host::fail("menu item text is not valid UTF-8");
    }
    return {};
}

void on_item_activated(DbusmenuMenuitem* item, guint /*timestamp*/, gpointer data) {
    // data is the Activation made in Menu::create; it stays valid because Menu::Impl's destructor
    // disconnects this handler before the Activation is freed.
    auto* activation = static_cast<Menu::Impl::Activation*>(data);
    // A panel may still send a click for an item it drew before it was disabled.
    if (!dbusmenu_menuitem_property_get_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED)) {
        return;
    }
    // on_activate stays empty until a tray icon that shows this menu sets it, so clicks before
    // then are dropped.
    if (activation->menu->on_activate) {
        activation->menu->on_activate(activation->item->id);
    }
}

} // namespace

MenuItem::MenuItem(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<MenuItem> MenuItem::create(std::string id, std::string_view text, bool enabled) {
    if (auto checked = check_text(text); !checked) {
        return host::fail(checked.error());
    }
    auto impl = std::make_shared<Impl>();
    impl->id = std::move(id);
    impl->text = std::string(text);
    impl->item.reset(dbusmenu_menuitem_new());
    if (!impl->item) {
        return host::fail("menu item could not be created");
    }
    // Only the dbusmenu label is escaped; impl->text keeps the caller's text so text() returns it
    // unchanged.
    dbusmenu_menuitem_property_set(impl->item.get(), DBUSMENU_MENUITEM_PROP_LABEL,
                                   escape_mnemonics(text).c_str());
    dbusmenu_menuitem_property_set_bool(impl->item.get(), DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
    return MenuItem(std::move(impl));
}

const std::string& MenuItem::id() const {
    return impl_->id;
}

std::string MenuItem::text() const {
    return impl_->text;
}

// Read back from the dbusmenu property each time rather than cached, so it always matches what the
// panel is sent.
bool MenuItem::enabled() const {
    return dbusmenu_menuitem_property_get_bool(impl_->item.get(), DBUSMENU_MENUITEM_PROP_ENABLED);
}

Result<void> MenuItem::set_text(std::string_view text) const {
    // The check comes first, so a rejected text leaves both the stored text and the label as they
    // were.
    if (auto checked = check_text(text); !checked) {
        return checked;
    }
    impl_->text = std::string(text);
    dbusmenu_menuitem_property_set(impl_->item.get(), DBUSMENU_MENUITEM_PROP_LABEL,
                                   escape_mnemonics(text).c_str());
    return {};
}

Result<void> MenuItem::set_enabled(bool enabled) const {
    dbusmenu_menuitem_property_set_bool(impl_->item.get(), DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
    return {};
}

Menu::Menu(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The dbusmenu items can outlive the menu through other MenuItem copies, so their handlers must
// stop pointing at the Activations freed with this Impl; clearing in_menu lets the items join a
// new menu.
Menu::Impl::~Impl() {
    for (auto& activation : activations) {
        g_signal_handler_disconnect(activation->item->item.get(), activation->handler);
        activation->item->in_menu = false;
    }
}

Result<Menu> Menu::create(std::vector<MenuEntry> entries) {
    auto impl = std::make_shared<Impl>();
    impl->root.reset(dbusmenu_menuitem_new());
    if (!impl->root) {
        return host::fail("menu could not be created");
    }
    for (auto& entry : entries) {
        if (std::holds_alternative<Separator>(entry)) {
            // Separators get no Activation: they have no id and cannot be chosen.
            DbusmenuMenuitem* separator = dbusmenu_menuitem_new();
            dbusmenu_menuitem_property_set(separator, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
            dbusmenu_menuitem_child_append(impl->root.get(), separator);
            g_object_unref(separator); // the parent holds it now
            continue;
        }
        const auto& item = std::get<MenuItem>(entry).impl();
        // On this failure impl is dropped, and its destructor undoes the items appended so far,
        // disconnecting them and clearing their in_menu flags.
        if (item->in_menu) {
            return host::fail("menu item " + item->id + " already belongs to a menu");
        }
        item->in_menu = true;
        dbusmenu_menuitem_child_append(impl->root.get(), item->item.get());
        auto activation = std::make_unique<Impl::Activation>();
        // A raw pointer is enough: the Activation is owned by this same Impl and is disconnected
        // before the Impl goes.
        activation->menu = impl.get();
        activation->item = item;
        activation->handler =
            g_signal_connect(item->item.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                             G_CALLBACK(on_item_activated), activation.get());
        impl->activations.push_back(std::move(activation));
    }
    return Menu(std::move(impl));
}

} // namespace velomar::tray
