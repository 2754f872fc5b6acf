// The shell's application menu on the real host window: the page keeps its minimum size beside the
// menu bar, and the about panel names the configured authors.
#include "host_shell_app.hpp"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

namespace velomar::shell {
namespace {

// A context built by hand: the 720 x 520 minimum is what the page must keep, and the authors are
// what the menu hooks must report.
host::Context window_context() {
    host::Context context;
    context.identifier = "com.velomar.shelltest.window";
    context.package.name = "Velomar";
    context.package.version = "1.0.0";
    context.package.authors = "Ada, Grace";
    context.window.label = "main";
    context.window.url = "index.html";
    context.window.title = "Velomar";
    context.window.width = 800;
    context.window.height = 600;
    context.window.min_width = 720;
    context.window.min_height = 520;
    return context;
}

// The first window of the default GTK application, or null when it has none.
GtkWindow* the_window() {
    GList* windows = gtk_application_get_windows(GTK_APPLICATION(g_application_get_default()));
    return windows != nullptr ? GTK_WINDOW(windows->data) : nullptr;
}

// Asks for 100 x 100, below the minimum; runs once.
gboolean shrink_window(gpointer) {
    gtk_window_resize(the_window(), 100, 100);
    return G_SOURCE_REMOVE;
}

// The page is the window's one child; the menu bar is the window's own.
gboolean report_page_size(gpointer data) {
    auto* app = static_cast<host::AppHandle*>(data);
    GtkWidget* page = gtk_bin_get_child(GTK_BIN(the_window()));
    std::fprintf(stderr, "page %dx%d\n", gtk_widget_get_allocated_width(page),
                 gtk_widget_get_allocated_height(page));
    // Exit status 0 is part of what the test expects.
    app->exit(0);
    return G_SOURCE_REMOVE;
}

using AppWindowDeathTest = testing::Test;

TEST_F(AppWindowDeathTest, ThePageKeepsItsMinimumBesideTheMenuBar) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "needs the test display";
    }
    // The threadsafe style starts the death test's child by re-running the test binary instead of
    // forking the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            host::Builder builder;
            builder.setup([](host::AppHandle app) -> host::Result<void> {
                auto hooks = app_menu_hooks(app);
                if (hooks.authors != "Ada, Grace") {
                    return host::fail("authors " + hooks.authors);
                }
                auto menu = menu::install_menu_bar(std::move(hooks));
                if (!menu) {
                    return menu;
                }
                // After 300 ms the window is shrunk; after 1500 ms the page size is printed and
                // the loop is told to exit.
                g_timeout_add(300, shrink_window, nullptr);
                // The copied handle is on the heap because the callback runs after setup has
                // returned.
                g_timeout_add(1500, report_page_size, new host::AppHandle(app));
                return {};
            });
            auto app = builder.build(window_context());
            if (app) {
                // Status 3 follows if build fails or run returns, so only the report path meets
                // the expected status 0 with "page 720x520".
                app->run(nullptr);
            }
            std::exit(3);
        },
        testing::ExitedWithCode(0), "page 720x520");
}

} // namespace
} // namespace velomar::shell
