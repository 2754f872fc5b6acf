// The application menu on a real GtkApplication (under the test display): its layout and what its
// own and standard items do.
#include "velomar/menu/menu_bar.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

namespace velomar::menu {
namespace {

// Labels of a menu model, sections flattened, with "-" where a new section (a separator) starts.
std::vector<std::string> labels_of(GMenuModel* model, std::vector<std::string>* actions = nullptr) {
    // Recurses into sections. A "-" is pushed only when labels already exist, so the first section
    // adds no separator: sections {About},{Check},{Hide},{Quit} give About, -, Check, -, Hide, -,
    // Quit.
    std::vector<std::string> out;
    for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
        if (GMenuModel* section = g_menu_model_get_item_link(model, i, G_MENU_LINK_SECTION)) {
            if (!out.empty()) {
                out.push_back("-");
            }
            auto inner = labels_of(section, actions);
            out.insert(out.end(), inner.begin(), inner.end());
            g_object_unref(section);
            continue;
        }
        gchar* label = nullptr;
        // An item without a label contributes "" so positions still line up.
        g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
        out.emplace_back(label != nullptr ? label : "");
        g_free(label);
        gchar* action = nullptr;
        // Actions are gathered only when asked for, into a vector the caller shares across all
        // three submenus.
        if (actions != nullptr &&
            g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_ACTION, "s", &action)) {
            actions->emplace_back(action);
            g_free(action);
        }
    }
    return out;
}

TEST(MenuBar, HoldsVelomarEditAndWindowAndItsItemsAct) {
    if (!gtk_init_check(nullptr, nullptr)) {
        GTEST_SKIP() << "needs the test display";
    }
    // install_menu_bar looks up the default application, so this one is registered and made the
    // default before installing.
    GtkApplication* app = gtk_application_new("com.velomar.menutest", G_APPLICATION_NON_UNIQUE);
    ASSERT_TRUE(g_application_register(G_APPLICATION(app), nullptr, nullptr));
    g_application_set_default(G_APPLICATION(app));

    std::vector<std::string> log;
    MenuBarHooks hooks;
    hooks.name = "Velomar";
    hooks.version = "1.14.5";
    hooks.authors = "Ada, Grace";
    hooks.hide = [&] {
        log.push_back("hide");
    };
    hooks.quit = [&] {
        log.push_back("quit");
    };
    hooks.edit = [&](EditingCommand command) {
        log.push_back("edit:" + std::to_string(static_cast<int>(command)));
    };
    hooks.on_item = [&](const std::string& id) {
        log.push_back("item:" + id);
    };
    ASSERT_TRUE(install_menu_bar(std::move(hooks)).ok());

    GMenuModel* bar = gtk_application_get_menubar(app);
    ASSERT_NE(bar, nullptr);
    // Submenu links are not section links, so labels_of does not flatten them and only the three
    // titles appear.
    EXPECT_EQ(labels_of(bar), (std::vector<std::string>{"Velomar", "Edit", "Window"}));
    const std::vector<std::vector<std::string>> submenus = {
        {"About Velomar", "-", "Check for Updates…", "-", "Hide", "-", "Quit"},
        {"Undo", "Redo", "-", "Cut", "Copy", "Paste", "Select All"},
        {"Minimize", "Maximize", "-", "Close Window"},
    };
    std::vector<std::string> actions;
    // The loop bound 3 matches the bar's three submenus.
    for (int i = 0; i < 3; ++i) {
        GMenuModel* submenu = g_menu_model_get_item_link(bar, i, G_MENU_LINK_SUBMENU);
        ASSERT_NE(submenu, nullptr);
        EXPECT_EQ(labels_of(submenu, &actions), submenus[i]);
        g_object_unref(submenu);
    }
    for (const auto& action : actions) {
        // Every item's action must carry the "app." prefix; skipping its four characters gives the
        // name in the application's action map.
        ASSERT_EQ(action.rfind("app.", 0), 0u) << action;
        EXPECT_TRUE(g_action_group_has_action(G_ACTION_GROUP(app), action.c_str() + 4)) << action;
    }

    auto activate = [&](const char* name) {
        g_action_group_activate_action(G_ACTION_GROUP(app), name, nullptr);
    };
    // The activation order fixes the order of the log checked below.
    activate("menu-check-for-updates");
    activate("menu-hide");
    activate("menu-quit");
    // The editing items reach the hook; without a window the window items do nothing.
    for (const char* name :
         {"menu-undo", "menu-redo", "menu-cut", "menu-copy", "menu-paste", "menu-select-all",
          "menu-minimize", "menu-maximize", "menu-close-window"}) {
        activate(name);
    }
    // The numbers are the EditingCommand values for Undo through SelectAll in order, so this also
    // pins their numbering. The window items add nothing to the log.
    EXPECT_EQ(log, (std::vector<std::string>{"item:check-for-updates", "hide", "quit", "edit:0",
                                             "edit:1", "edit:2", "edit:3", "edit:4", "edit:5"}));

    // The about panel shows the product's own information.
    activate("menu-about");
    // The about panel is found among the toplevels, because it has no parent when no window is
    // active; the last one found is kept.
    GtkAboutDialog* about = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l != nullptr; l = l->next) {
        if (GTK_IS_ABOUT_DIALOG(l->data)) {
            about = GTK_ABOUT_DIALOG(l->data);
        }
    }
    g_list_free(toplevels);
    ASSERT_NE(about, nullptr);
    EXPECT_STREQ(gtk_about_dialog_get_program_name(about), "Velomar");
    EXPECT_STREQ(gtk_about_dialog_get_version(about), "1.14.5");
    const gchar* const* authors = gtk_about_dialog_get_authors(about);
    ASSERT_NE(authors, nullptr);
    EXPECT_STREQ(authors[0], "Ada, Grace");
    EXPECT_EQ(authors[1], nullptr);
    gtk_widget_destroy(GTK_WIDGET(about));
    g_object_unref(app);
}

} // namespace
} // namespace velomar::menu
