/*
 * Builds the menu bar as a GMenu model with three submenus, and registers one GSimpleAction per
 * kActions entry on the default GtkApplication. Every action's "activate" goes to a single
 * dispatcher, which finds the entry's handler by the action's name. The hooks are moved into a
 * heap object owned by the application's object data, so the pointer each signal handler receives
 * stays valid as long as the application does. install_menu_bar needs a running default
 * GtkApplication. After setting the menu bar, it notifies the settings object so existing windows
 * show the bar, then grows those windows by the bar's height.
 */
#include "velomar/menu/menu_bar.hpp"

#include "velomar/support/gobject_ref.hpp"

#include <gtk/gtk.h>

namespace velomar::menu {
namespace {

using MenuActions = MenuBarHooks;

// Null when there is no default application or no window is active; the window items then do
// nothing.
GtkWindow* active_window() {
    auto* gtk_app = GTK_APPLICATION(g_application_get_default());
    return gtk_app != nullptr ? gtk_application_get_active_window(gtk_app) : nullptr;
}

// The logo is decoded from the hook's PNG bytes. If the bytes are empty or creating, writing or
// closing the loader fails, the logo stays null and the dialog shows none.
void show_about(const MenuActions& actions) {
    GdkPixbuf* logo = nullptr;
    const auto png = actions.logo_png;
    support::GObjectRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (loader != nullptr && !png.empty()) {
        const bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr);
        // The loader is closed even when the write failed, so it is always finished before
        // release; the pixbuf is taken only when both the write and the close succeeded.
        if (gdk_pixbuf_loader_close(loader.get(), nullptr) && written) {
            logo = gdk_pixbuf_loader_get_pixbuf(loader.get());
        }
    }
    // A one-entry, null-terminated list: the whole authors text is a single line and is not split
    // on commas, so "Ada, Grace" stays one entry.
    const char* authors[] = {actions.authors.c_str(), nullptr};
    // The temporary "About " + name lives until the end of this full expression, so its c_str
    // stays valid for the whole call.
    gtk_show_about_dialog(active_window(), "program-name", actions.name.c_str(), "version",
                          actions.version.c_str(), "authors",
                          actions.authors.empty() ? nullptr : authors, "logo", logo, "title",
                          ("About " + actions.name).c_str(), nullptr);
}

// The edit hook is optional: when it is unset, the editing items do nothing.
void edit(const MenuActions& actions, EditingCommand command) {
    if (actions.edit) {
        actions.edit(command);
    }
}

using Handler = void (*)(const MenuActions&);

// One action: its name without the "app." prefix that add_item puts on menu items, and a plain
// function pointer, which the captureless lambdas below convert to.
struct ActionSpec {
    const char* name;
    Handler handler;
};

// install_menu_bar registers one action per entry, and the menus built there refer to these names;
// on_activate searches this table, so a name used in a menu must appear here to have a handler.
const ActionSpec kActions[] = {
    {"menu-about", show_about},
    {"menu-check-for-updates",
     [](const MenuActions& a) {
         a.on_item(kCheckForUpdatesId);
     }},
    {"menu-hide",
     [](const MenuActions& a) {
         a.hide();
     }},
    {"menu-quit",
     [](const MenuActions& a) {
         a.quit();
     }},
    {"menu-undo",
     [](const MenuActions& a) {
         edit(a, EditingCommand::Undo);
     }},
    {"menu-redo",
     [](const MenuActions& a) {
         edit(a, EditingCommand::Redo);
     }},
    {"menu-cut",
     [](const MenuActions& a) {
         edit(a, EditingCommand::Cut);
     }},
    {"menu-copy",
     [](const MenuActions& a) {
         edit(a, EditingCommand::Copy);
     }},
    {"menu-paste",
     [](const MenuActions& a) {
         edit(a, EditingCommand::Paste);
     }},
    {"menu-select-all",
     [](const MenuActions& a) {
         edit(a, EditingCommand::SelectAll);
     }},
    {"menu-minimize",
     [](const MenuActions&) {
         if (GtkWindow* window = active_window()) {
             gtk_window_iconify(window);
         }
     }},
    {"menu-maximize",
     [](const MenuActions&) {
         if (GtkWindow* window = active_window()) {
             // The system's Zoom: toggles between the maximized and the user's size.
             if (gtk_window_is_maximized(window)) {
                 gtk_window_unmaximize(window);
             } else {
                 gtk_window_maximize(window);
             }
         }
     }},
    {"menu-close-window",
     [](const MenuActions&) {
         if (GtkWindow* window = active_window()) {
             gtk_window_close(window); // a close request, as from the title bar
         }
     }},
};

// Every action shares this handler. The action's name selects the kActions entry by linear search,
// and data is the MenuActions kept on the application object; a name with no entry does nothing.
void on_activate(GSimpleAction* action, GVariant*, gpointer data) {
    const auto* actions = static_cast<const MenuActions*>(data);
    const char* name = g_action_get_name(G_ACTION(action));
    for (const auto& spec : kActions) {
        if (g_strcmp0(spec.name, name) == 0) {
            spec.handler(*actions);
            return;
        }
    }
}

// Callback for gtk_container_forall, which visits only the window's direct children, internal ones
// included; the first menu bar found is kept and later ones are ignored.
void find_menu_bar(GtkWidget* widget, gpointer found) {
    auto** bar = static_cast<GtkWidget**>(found);
    if (*bar == nullptr && GTK_IS_MENU_BAR(widget)) {
        *bar = widget;
    }
}

// The menu bar takes its height from the window; give it back so the page keeps its size.
void make_room_for_menu_bar(GtkApplication* gtk_app, const MenuBarHooks& hooks) {
    // Only windows that exist now are resized; windows with no menu bar child are skipped.
    // Example: an 800×600 window with a 24 px bar becomes 800×624, and a page minimum of 400×300
    // becomes a window minimum of 400×324.
    for (GList* l = gtk_application_get_windows(gtk_app); l != nullptr; l = l->next) {
        GtkWindow* window = GTK_WINDOW(l->data);
        GtkWidget* bar = nullptr;
        gtk_container_forall(GTK_CONTAINER(window), find_menu_bar, &bar);
        if (bar == nullptr) {
            continue;
        }
        int natural = 0;
        gtk_widget_get_preferred_height(bar, nullptr, &natural);
        int width = 0, height = 0;
        gtk_window_get_size(window, &width, &height);
        // Minimum-size hints are set only when a page minimum was given; if only one side was
        // given, the other side's minimum is 0.
        if (hooks.page_min_width > 0 || hooks.page_min_height > 0) {
            GdkGeometry geometry{};
            geometry.min_width = hooks.page_min_width;
            geometry.min_height = hooks.page_min_height + natural;
            gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
        }
        gtk_window_resize(window, width, height + natural);
    }
}

// The detailed name "app.<action>" ties the item to the entry of that name in the application's
// action map.
void add_item(GMenu* section, const char* label, const char* action) {
    const std::string detailed = std::string("app.") + action;
    g_menu_append(section, label, detailed.c_str());
}

// Sections are drawn with separators between them.
GMenu* submenu(
    std::initializer_list<std::initializer_list<std::pair<const char*, const char*>>> sections) {
    // The caller owns the returned menu. Each section is released after it is appended, because
    // the parent menu keeps its own reference.
    GMenu* menu = g_menu_new();
    for (const auto& items : sections) {
        GMenu* section = g_menu_new();
        for (const auto& [label, action] : items) {
            add_item(section, label, action);
        }
        // A section with no label is drawn as a separator between groups.
        g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
    }
    return menu;
}

} // namespace

// Fails before registering anything when there is no default GtkApplication.
host::Result<void> install_menu_bar(MenuBarHooks hooks) {
    GApplication* gapp = g_application_get_default();
    if (gapp == nullptr || !GTK_IS_APPLICATION(gapp)) {
        return host::fail("the application menu could not be installed: no application");
    }
    GtkApplication* gtk_app = GTK_APPLICATION(gapp);

    // Lives as long as the application object, which outlives every activation.
    auto* actions = new MenuActions(std::move(hooks));
    // The destroy notify deletes the hooks when the application object drops this data.
    g_object_set_data_full(G_OBJECT(gtk_app), "velomar-menu-actions", actions,
                           [](gpointer data) { delete static_cast<MenuActions*>(data); });
    for (const auto& spec : kActions) {
        // No parameter type: activation carries no value, and on_activate ignores its GVariant.
        // The action map keeps its own reference, so the local one is released.
        GSimpleAction* action = g_simple_action_new(spec.name, nullptr);
        g_signal_connect(action, "activate", G_CALLBACK(on_activate), actions);
        g_action_map_add_action(G_ACTION_MAP(gtk_app), G_ACTION(action));
        g_object_unref(action);
    }
    // Only Quit and Close Window get keyboard shortcuts; each accelerator list is null-terminated.
    const char* quit_accels[] = {"<Primary>q", nullptr};
    gtk_application_set_accels_for_action(gtk_app, "app.menu-quit", quit_accels);
    const char* close_accels[] = {"<Primary>w", nullptr};
    gtk_application_set_accels_for_action(gtk_app, "app.menu-close-window", close_accels);

    const std::string about = "About " + actions->name;
    // Each inner braced list is one section, so these four one-item sections put a separator
    // between every two items.
    GMenu* velomar = submenu({{{about.c_str(), "menu-about"}},
                              {{"Check for Updates…", "menu-check-for-updates"}},
                              {{"Hide", "menu-hide"}},
                              {{"Quit", "menu-quit"}}});
    GMenu* edit_menu = submenu({{{"Undo", "menu-undo"}, {"Redo", "menu-redo"}},
                                {{"Cut", "menu-cut"},
                                 {"Copy", "menu-copy"},
                                 {"Paste", "menu-paste"},
                                 {"Select All", "menu-select-all"}}});
    GMenu* window_menu = submenu({{{"Minimize", "menu-minimize"}, {"Maximize", "menu-maximize"}},
                                  {{"Close Window", "menu-close-window"}}});
    GMenu* bar = g_menu_new();
    // The submenu's title is the fixed text "Velomar"; hooks.name appears only in the About item
    // and the about panel.
    g_menu_append_submenu(bar, "Velomar", G_MENU_MODEL(velomar));
    g_menu_append_submenu(bar, "Edit", G_MENU_MODEL(edit_menu));
    g_menu_append_submenu(bar, "Window", G_MENU_MODEL(window_menu));
    // The application keeps its own reference to the model, which is why the local references are
    // dropped at the end.
    gtk_application_set_menubar(gtk_app, G_MENU_MODEL(bar));
    // GTK 3 windows pick the menu bar up only when they are realized or when this setting
    // changes; windows that exist already are told through the setting's notification.
    g_object_notify(G_OBJECT(gtk_settings_get_default()), "gtk-shell-shows-menubar");
    // Runs after the notification, so existing windows already hold the bar it measures.
    make_room_for_menu_bar(gtk_app, *actions);
    g_object_unref(velomar);
    g_object_unref(edit_menu);
    g_object_unref(window_menu);
    g_object_unref(bar);
    return {};
}

} // namespace velomar::menu
