/*
 * Tests the Builder and the running App under GTK, skipping each test when DISPLAY is unset.
 * Builder refusals are checked directly. The other tests are death tests: EXPECT_EXIT runs the
 * block in a separate process and compares its exit code and standard error. Each block ends in
 * std::exit(3), so a failed build, or a run that returns without the expected exit, fails the test
 * on the exit code.
 */
#include "velomar/host/app.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

namespace velomar::host {
namespace {

// Each test its own identifier: tests run side by side on one session bus, and a second
// instance of one identifier would hand its start to the first.
Context minimal_context(const char* identifier = "com.velomar.hosttest") {
    Context context;
    context.identifier = identifier;
    context.package.name = "Velomar";
    context.window.label = "main";
    context.window.url = "index.html";
    context.window.title = "host test";
    return context;
}

bool have_display() {
    return std::getenv("DISPLAY") != nullptr;
}

TEST(Builder, RefusesTwoPluginsOfOneNameAndABadIdentifier) {
    if (!have_display()) {
        GTEST_SKIP() << "needs the test display";
    }
    Builder twice;
    // Two plugins named "opener" give this exact error. A plugin named "event" and an identifier
    // containing spaces are refused as well.
    twice.plugin(Plugin{"opener", nullptr, nullptr}).plugin(Plugin{"opener", nullptr, nullptr});
    auto built = twice.build(minimal_context());
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "plugin opener registered twice");

    Builder core_name;
    core_name.plugin(Plugin{"event", nullptr, nullptr});
    EXPECT_FALSE(core_name.build(minimal_context()));

    Context bad = minimal_context();
    bad.identifier = "not an id";
    EXPECT_FALSE(Builder().build(bad));
}

using AppDeathTest = testing::Test;

TEST_F(AppDeathTest, AFailedSetupEndsTheProcessWith101) {
    if (!have_display()) {
        GTEST_SKIP() << "needs the test display";
    }
    // The threadsafe style runs the test binary again for the death test instead of forking the
    // current process, so the child starts without GTK or thread state left from this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::vector<std::string> order;
            Builder builder;
            builder.plugin(Plugin{"first", nullptr, [&](AppHandle) -> Result<void> {
                                      order.push_back("plugin");
                                      return {};
                                  }});
            builder.setup([&](AppHandle) -> Result<void> {
                // The expected text "after plugin" shows that the plugin's setup callback ran
                // before the application's. A failing setup ends the process with code 101 and
                // writes "Failed to setup app: " before the message.
                return fail("tray refresh failed after " + order.front());
            });
            auto app = builder.build(minimal_context("com.velomar.hosttest.setup"));
            if (app) {
                app->run(nullptr);
            }
            std::exit(3);
        },
        testing::ExitedWithCode(101), "Failed to setup app: tray refresh failed after plugin");
}

TEST_F(AppDeathTest, ExitEndsTheLoopWithItsStatusAfterTheExitEvents) {
    if (!have_display()) {
        GTEST_SKIP() << "needs the test display";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Builder builder;
            builder.setup([](AppHandle app) -> Result<void> {
                // From another thread, as a command task would.
                std::thread([app] { app.exit(7); }).detach();
                return {};
            });
            auto app = builder.build(minimal_context("com.velomar.hosttest.exit"));
            if (app) {
                // The handler must see the Exit event with status 7 before the process ends with
                // that status; the test checks this through standard error.
                app->run([](AppHandle, const RunEvent& event) {
                    if (event.kind == RunEvent::Kind::Exit) {
                        std::fprintf(stderr, "exit event %d\n", event.exit_status);
                    }
                });
            }
            std::exit(3);
        },
        testing::ExitedWithCode(7), "exit event 7");
}

std::string png_of_size(int size) {
    // Builds a square RGBA pixbuf of the given size and encodes it as PNG. The encoded buffer is
    // g_malloc'ed, so it is freed with g_free after being copied into the string.
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
    gdk_pixbuf_fill(pixbuf, 0x336699ff);
    gchar* buffer = nullptr;
    gsize length = 0;
    gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", nullptr, nullptr);
    std::string png(buffer, length);
    g_free(buffer);
    g_object_unref(pixbuf);
    return png;
}

GtkWindow* the_window() {
    // Returns the first window of the default application, or nullptr when it has none.
    GList* windows = gtk_application_get_windows(GTK_APPLICATION(g_application_get_default()));
    return windows != nullptr ? GTK_WINDOW(windows->data) : nullptr;
}

TEST_F(AppDeathTest, ASecondActivationIsAReopenAndTheWindowWearsTheIcon) {
    if (!have_display()) {
        GTEST_SKIP() << "needs the test display";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static const std::string icon = png_of_size(32);
            Context context = minimal_context("com.velomar.hosttest.reopen");
            context.icon_png = icon;
            Builder builder;
            builder.setup([](AppHandle) -> Result<void> {
                // What a second start of the program without URLs makes the running one do.
                g_idle_add(
                    [](gpointer) -> gboolean {
                        // Activates the running application a second time from an idle callback
                        // inside the loop; returning G_SOURCE_REMOVE limits this to one
                        // activation.
                        g_application_activate(g_application_get_default());
                        return G_SOURCE_REMOVE;
                    },
                    nullptr);
                return {};
            });
            auto app = builder.build(context);
            if (app) {
                app->run([](AppHandle handle, const RunEvent& event) {
                    if (event.kind == RunEvent::Kind::Reopen) {
                        // The width shows that the PNG from icon_png was set on the window; 0 is
                        // printed when the window has no icon.
                        GdkPixbuf* shown = gtk_window_get_icon(the_window());
                        std::fprintf(stderr, "reopen, icon %d\n",
                                     shown != nullptr ? gdk_pixbuf_get_width(shown) : 0);
                        // Exit status 4 marks that the Reopen event arrived.
                        handle.exit(4);
                    }
                });
            }
            std::exit(3);
        },
        testing::ExitedWithCode(4), "reopen, icon 32");
}

} // namespace
} // namespace velomar::host
