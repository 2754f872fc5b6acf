// The tray as a panel sees it over D-Bus: registration with the watcher, the refresh rules, the
// image changes, the menu clicks and the icon clicks.
#include "bus_fixture.hpp"
#include "tray.hpp"
#include "tray_images.hpp"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Needed for the posix_spawn at the end, which builds the child's environment from this one.
extern char** environ;

namespace velomar::shell {
namespace {

using namespace std::chrono_literals;
using testing::FakeShellApp;
using testing::Panel;
using testing::read_item;
using testing::read_menu;
using testing::spin_until;

// Decodes the PNG and reorders each RGBA pixel to A, R, G, B so it can be compared byte for byte
// with IconPixmap data. Example: the bytes 10, 20, 30, 255 become 255, 10, 20, 30. The i + 3 bound
// skips a trailing partial pixel.
std::vector<std::uint8_t> argb_of(std::span<const std::uint8_t> png) {
    auto image = tray::decode_png(png);
    EXPECT_TRUE(image.ok());
    std::vector<std::uint8_t> argb;
    for (std::size_t i = 0; i + 3 < image->rgba.size(); i += 4) {
        argb.insert(argb.end(),
                    {image->rgba[i + 3], image->rgba[i], image->rgba[i + 1], image->rgba[i + 2]});
    }
    return argb;
}

// Each test gets a fresh Panel that is already the watcher before setup_tray runs, so the item can
// register right away. dest is the item's unique bus name, used as the destination of every call.
class TrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        panel.become_watcher();
        ASSERT_TRUE(setup_tray(app).ok());
        // An empty name would mean the item has no bus connection, and every call below would go
        // nowhere.
        dest = app->icon->bus_name();
        ASSERT_FALSE(dest.empty());
    }
    void TearDown() override {
        // The icon's handlers hold the fake; let both go.
        app->icon.reset();
        app->items.reset();
    }

    void refresh(bool listening, std::uint64_t count, bool running, const char* locale) {
        ASSERT_TRUE(refresh_tray(*app, listening, count, running, locale).ok());
    }

    Panel panel;
    std::shared_ptr<FakeShellApp> app = std::make_shared<FakeShellApp>();
    std::string dest;
};

TEST_F(TrayTest, after_setup_the_tray_is_idle_english_and_registered) {
    // The registration arrives only after some main-context passes, so the test waits for it.
    ASSERT_TRUE(spin_until([&] { return !panel.registrations().empty(); }));
    EXPECT_EQ(panel.registrations().front(), dest);

    const auto item = read_item(panel, dest);
    EXPECT_EQ(item.id, "mirvo");
    EXPECT_EQ(item.title, "");
    EXPECT_EQ(item.label, "");
    EXPECT_EQ(item.tooltip, "Velomar");
    EXPECT_TRUE(item.item_is_menu);
    EXPECT_EQ(item.menu_path, "/MenuBar");
    EXPECT_EQ(item.icon_width, 36);
    EXPECT_EQ(item.icon_height, 36);
    EXPECT_EQ(item.icon_argb, argb_of(idle_tray_png()));
    EXPECT_FALSE(app->items->icon_listening.load());

    const auto menu = read_menu(panel, dest);
    // Eight entries: five for the timer and listening, a separator, then Open and Quit.
    ASSERT_EQ(menu.size(), 8u);
    const std::pair<const char*, bool> expected[] = {{"Start timer", true},
                                                     {"Resume", false},
                                                     {"Stop timer", false},
                                                     {"Start listening", true},
                                                     {"Stop listening", false}};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(menu[i].label, expected[i].first) << i;
        EXPECT_EQ(menu[i].enabled, expected[i].second) << i;
    }
    EXPECT_TRUE(menu[5].separator);
    EXPECT_EQ(menu[6].label, "Open Velomar");
    EXPECT_EQ(menu[7].label, "Quit Velomar");
}

// count is std::uint64_t, so the table can use the largest value and expect its full decimal in
// the status.
struct RefreshCase {
    bool listening;
    std::uint64_t count;
    bool running;
    const char* locale;
    const char* status;              // title and label; the tooltip is "Velomar" when empty
    std::vector<std::string> labels; // the five entries above the separator, then the two below
    std::vector<bool> enabled;       // the five entries above the separator
};

TEST_F(TrayTest, refresh_sets_texts_states_title_and_tooltip_from_the_page_state) {
    const std::vector<std::string> english_idle = {
        "Start timer",    "Resume",       "Stop timer",  "Start listening",
        "Stop listening", "Open Velomar", "Quit Velomar"};
    auto english_with = [&](const char* pause) {
        auto labels = english_idle;
        labels[1] = pause;
        return labels;
    };
    // The table expects French only for the exact tag fr, and English for FR, fr-FR, de and the
    // empty tag. A count of 1 reads "1 timer", and the label reads Pause rather than Resume while
    // running. Resume or Pause and Stop timer are enabled only for a count above 0, and the two
    // listening entries follow the listening flag. An idle state has an empty status.
    const RefreshCase cases[] = {
        {false, 1, true, "en", "1 timer", english_with("Pause"), {true, true, true, true, false}},
        {true,
         2,
         true,
         "fr",
         "En écoute · Minuteurs (2)",
         {"Démarrer le timer", "Pause", "Arrêter le timer", "Démarrer l'écoute", "Arrêter l'écoute",
          "Ouvrir Velomar", "Quitter Velomar"},
         {true, true, true, false, true}},
        {false,
         1,
         false,
         "fr",
         "1 minuteur",
         {"Démarrer le timer", "Reprendre", "Arrêter le timer", "Démarrer l'écoute",
          "Arrêter l'écoute", "Ouvrir Velomar", "Quitter Velomar"},
         {true, true, true, true, false}},
        {false, 0, false, "en", "", english_idle, {true, false, false, true, false}},
        {false, 3, false, "FR", "Timers (3)", english_idle, {true, true, true, true, false}},
        {true, 0, false, "fr-FR", "Listening", english_idle, {true, false, false, false, true}},
        {true,
         2,
         false,
         "de",
         "Listening · Timers (2)",
         english_idle,
         {true, true, true, false, true}},
        {false, 5, true, "", "Timers (5)", english_with("Pause"), {true, true, true, true, false}},
        {false,
         18446744073709551615ull,
         false,
         "en",
         "Timers (18446744073709551615)",
         english_idle,
         {true, true, true, true, false}},
    };
    // The cases run in sequence on the same item, so each one also checks that a refresh replaces
    // all of the previous state.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + std::to_string(c.count) + " " + c.status);
        refresh(c.listening, c.count, c.running, c.locale);
        const auto item = read_item(panel, dest);
        EXPECT_EQ(item.title, c.status);
        EXPECT_EQ(item.label, c.status);
        // *c.status is false for an empty status, which is the only case where the tooltip falls
        // back to Velomar.
        EXPECT_EQ(item.tooltip, *c.status ? c.status : "Velomar");
        const auto menu = read_menu(panel, dest);
        ASSERT_EQ(menu.size(), 8u);
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(menu[i].label, c.labels[i]) << i;
            EXPECT_EQ(menu[i].enabled, c.enabled[i]) << i;
        }
        // Index 5 is the separator, so the two lower labels are at menu[6] and menu[7].
        EXPECT_EQ(menu[6].label, c.labels[5]);
        EXPECT_EQ(menu[7].label, c.labels[6]);
        EXPECT_TRUE(menu[6].enabled && menu[7].enabled);
    }
}

TEST_F(TrayTest, the_image_changes_only_when_the_listening_state_changes) {
    const auto idle = argb_of(idle_tray_png());
    const auto listening = argb_of(listening_tray_png());
    ASSERT_NE(idle, listening);
    // Let the signals of setup arrive before counting.
    testing::spin_for(200ms);
    // The Panel logs every signal since it was built, setup included, so NewIcon is counted from
    // this baseline.
    const int before = panel.signal_count("NewIcon");

    refresh(true, 0, false, "en");
    ASSERT_TRUE(spin_until([&] { return panel.signal_count("NewIcon") == before + 1; }));
    EXPECT_EQ(read_item(panel, dest).icon_argb, listening);
    EXPECT_TRUE(app->items->icon_listening.load());

    // The listening state stays the same while the count, running flag and locale change. The 300
    // ms spin gives a stray NewIcon time to arrive, and the count must still be one above the
    // baseline.
    refresh(true, 2, true, "fr");
    testing::spin_for(300ms);
    EXPECT_EQ(panel.signal_count("NewIcon"), before + 1);
    EXPECT_EQ(read_item(panel, dest).icon_argb, listening);

    refresh(false, 0, false, "en");
    ASSERT_TRUE(spin_until([&] { return panel.signal_count("NewIcon") == before + 2; }));
    EXPECT_EQ(read_item(panel, dest).icon_argb, idle);
    EXPECT_FALSE(app->items->icon_listening.load());
    // Each of the three refreshes changes the title and the tooltip, so at least three of each. GE
    // allows extra emissions.
    EXPECT_GE(panel.signal_count("NewTitle"), 3);
    EXPECT_GE(panel.signal_count("NewToolTip"), 3);
}

TEST_F(TrayTest, menu_clicks_reach_the_page_and_the_window) {
    refresh(true, 2, true, "en"); // every item enabled except "Start listening"
    const std::pair<const char*, std::vector<std::string>> clicks[] = {
        {"Stop listening", {"emit:mirvo://stop"}},
        {"Start timer", {"emit:mirvo://timer-start"}},
        {"Pause", {"emit:mirvo://timer-pause"}},
        {"Stop timer", {"show", "emit:mirvo://timer-stop"}},
        {"Open Velomar", {"show"}},
        {"Quit Velomar", {"exit:0"}},
    };
    // Each click starts from an empty log and waits for as many entries as expected. A further 50
    // ms then lets any extra entry arrive before the comparison. Stop timer is expected to show
    // the window before it emits.
    for (const auto& [label, expected] : clicks) {
        app->log.clear();
        testing::click_menu(panel, dest, label);
        ASSERT_TRUE(spin_until([&] { return app->log.size() >= expected.size(); })) << label;
        testing::spin_for(50ms);
        EXPECT_EQ(app->log, expected) << label;
    }

    // Back to idle, so Start listening is enabled and Stop listening disabled.
    refresh(false, 0, false, "en");
    app->log.clear();
    testing::click_menu(panel, dest, "Start listening");
    ASSERT_TRUE(spin_until([&] { return !app->log.empty(); }));
    EXPECT_EQ(app->log, std::vector<std::string>{"emit:mirvo://start"});

    // A disabled entry that a panel still shows does nothing when clicked.
    app->log.clear();
    testing::click_menu(panel, dest, "Stop listening");
    testing::spin_for(300ms);
    EXPECT_TRUE(app->log.empty());
}

// ContextMenu and SecondaryActivate must still get a reply, since the lambda asserts a non-null
// one. Only Activate adds show to the log.
TEST_F(TrayTest, activate_shows_the_window_and_other_clicks_do_nothing) {
    auto call = [&](const char* method) {
        GVariant* reply = panel.call(dest, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                     method, g_variant_new("(ii)", 10, 20));
        ASSERT_NE(reply, nullptr) << method;
        g_variant_unref(reply);
    };
    call("ContextMenu");
    call("SecondaryActivate");
    EXPECT_TRUE(app->log.empty());
    call("Activate");
    EXPECT_EQ(app->log, std::vector<std::string>{"show"});
}

// A panel that opens the menu on the left click calls no Activate: the menu's opening shows the
// window, once per opening, whichever way the panel announces it, and the menu still works.
TEST_F(TrayTest, opening_the_menu_shows_the_window_once_and_the_menu_still_works) {
    refresh(false, 0, false, "en");
    ASSERT_EQ(read_menu(panel, dest).size(), 8u); // the menu's server is on the bus
    auto menu_call = [&](const char* method, GVariant* args) {
        std::string error;
        GVariant* reply =
            panel.call(dest, "/MenuBar", "com.canonical.dbusmenu", method, args, &error);
        ASSERT_NE(reply, nullptr) << method << ": " << error;
        g_variant_unref(reply);
    };
    // AboutToShow followed by the opened event on the root id 0 counts as one opening. The 100 ms
    // spin then checks that a single show was logged.
    menu_call("AboutToShow", g_variant_new("(i)", 0));
    menu_call("Event", g_variant_new("(isvu)", 0, "opened", g_variant_new_int32(0), 0u));
    ASSERT_TRUE(spin_until([&] { return !app->log.empty(); }));
    testing::spin_for(100ms);
    EXPECT_EQ(app->log, std::vector<std::string>{"show"});

    testing::click_menu(panel, dest, "Start listening");
    ASSERT_TRUE(spin_until([&] { return app->log.size() == 2; }));
    EXPECT_EQ(app->log[1], "emit:mirvo://start");

    // A 600 ms pause comes before the next opened event, and that event must log a second show.
    testing::spin_for(600ms);
    menu_call("Event", g_variant_new("(isvu)", 0, "opened", g_variant_new_int32(0), 0u));
    ASSERT_TRUE(spin_until([&] { return app->log.size() == 3; }));
    EXPECT_EQ(app->log[2], "show");
}

// IconName switches between two symbolic names with the listening state, while IconPixmap keeps
// the pixels of the matching PNG.
TEST_F(TrayTest, the_item_names_a_symbolic_icon_and_keeps_the_pixels_as_fallback) {
    auto name = [&] {
        GVariant* value = panel.item_property(dest, "IconName");
        std::string text = value != nullptr ? g_variant_get_string(value, nullptr) : "";
        if (value != nullptr) {
            g_variant_unref(value);
        }
        return text;
    };
    EXPECT_EQ(name(), "velomar-tray-symbolic");
    EXPECT_EQ(read_item(panel, dest).icon_argb, argb_of(idle_tray_png()));
    refresh(true, 0, false, "en");
    ASSERT_TRUE(spin_until([&] { return name() == "velomar-tray-listening-symbolic"; }));
    EXPECT_EQ(read_item(panel, dest).icon_argb, argb_of(listening_tray_png()));
}

// Runs without a bus. FakeShellApp logs every action, so an empty log shows that the unknown id
// and the other app-menu ids did nothing.
TEST(TrayTexts, handlers_ignore_unknown_ids_and_only_check_for_updates_leaves_the_app_menu) {
    FakeShellApp app;
    on_tray_menu_event(app, "nonsense");
    on_app_menu_event(app, "menu-quit");
    on_app_menu_event(app, "about");
    EXPECT_TRUE(app.log.empty());
    on_app_menu_event(app, "check-for-updates");
    EXPECT_EQ(app.log, std::vector<std::string>{"emit:mirvo://check-for-updates"});
    // Without an icon or items a refresh changes nothing and succeeds.
    EXPECT_TRUE(refresh_tray(app, true, 1, true, "en").ok());
}

// No watcher exists at setup, yet the item can be read at once. Each time the watcher name appears
// again, the item registers once more, so registrations grows by one per appearance.
TEST(TrayRegistration, the_item_registers_again_with_each_watcher_that_appears_later) {
    auto app = std::make_shared<FakeShellApp>();
    Panel panel;
    ASSERT_TRUE(setup_tray(app).ok()); // no watcher yet: nothing to register with
    const std::string dest = app->icon->bus_name();
    testing::spin_for(300ms);
    EXPECT_EQ(read_item(panel, dest).tooltip, "Velomar");

    panel.become_watcher();
    ASSERT_TRUE(spin_until([&] { return panel.registrations().size() == 1; }));
    EXPECT_EQ(panel.registrations()[0], dest);

    panel.stop_watcher();
    // The 200 ms spin lets the item see the name vanish before it comes back.
    testing::spin_for(200ms);
    panel.become_watcher();
    ASSERT_TRUE(spin_until([&] { return panel.registrations().size() == 2; }));
    EXPECT_EQ(panel.registrations()[1], dest);
    app->icon.reset();
    app->items.reset();
}

// WCAG relative luminance and contrast ratio of 8-bit sRGB colours.
double luminance(double r, double g, double b) {
    // Each channel is scaled to 0..1 and linearised, with a linear segment up to 0.04045 and a 2.4
    // power above. The results are then weighted, which gives 0 for black and 1 for white.
    auto lin = [](double c) {
        c /= 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}
// The lighter value plus 0.05 over the darker plus 0.05, whatever the argument order. It ranges
// from 1 for equal values to 21 for black against white.
double contrast(double a, double b) {
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// Panels draw the pixels as sent: the glyph must stand out on a dark panel (xfce's default,
// #353535) and a light one (#f6f5f4). Its opaque pixels are a light glyph and a dark outline that
// encloses it: one of the two contrasts with each panel and the glyph contrasts with the outline.
TEST(TrayImages, both_images_stand_out_on_dark_and_light_panels_and_differ_by_a_dot) {
    auto idle = tray::decode_png(idle_tray_png());
    auto listening = tray::decode_png(listening_tray_png());
    ASSERT_TRUE(idle.ok() && listening.ok());
    // Besides the two named panels, pure black and pure white are checked as the extremes.
    const double panels[] = {luminance(0x35, 0x35, 0x35), luminance(0xf6, 0xf5, 0xf4),
                             luminance(0, 0, 0), luminance(255, 255, 255)};
    for (const auto* image : {&idle.value(), &listening.value()}) {
        ASSERT_EQ(image->width, 36);
        ASSERT_EQ(image->height, 36);
        // Row-major index at 4 bytes per pixel. Both images are asserted to be 36 wide just above.
        auto at = [&](int x, int y) {
            return &image->rgba[(static_cast<std::size_t>(y) * 36 + x) * 4];
        };
        auto light = [&](int x, int y) {
            const std::uint8_t* p = at(x, y);
            // Opaque means alpha of at least 250. A luminance above 0.5 marks a glyph pixel, and
            // 0.5 or below marks an outline pixel.
            return p[3] >= 250 && luminance(p[0], p[1], p[2]) > 0.5;
        };
        auto dark = [&](int x, int y) {
            const std::uint8_t* p = at(x, y);
            return p[3] >= 250 && luminance(p[0], p[1], p[2]) <= 0.5;
        };
        // Colours are read away from the one-pixel blend between glyph and outline.
        auto touches = [&](int x, int y, const auto& kind) {
            for (auto [nx, ny] : {std::pair{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}}) {
                if (nx >= 0 && ny >= 0 && nx < 36 && ny < 36 && kind(nx, ny)) {
                    return true;
                }
            }
            return false;
        };
        // The start values are the extremes, so any qualifying pixel replaces them. If none
        // qualifies, the glyph stays at 1 and the outline at 0.
        double darkest_glyph = 1, lightest_outline = 0;
        int glyph_pixels = 0;
        for (int y = 0; y < 36; ++y) {
            for (int x = 0; x < 36; ++x) {
                const std::uint8_t* p = at(x, y);
                const double l = luminance(p[0], p[1], p[2]);
                // An outline pixel next to a light pixel is part of the blend and is skipped.
                if (dark(x, y) && !touches(x, y, light)) {
                    lightest_outline = std::max(lightest_outline, l);
                }
                if (!light(x, y)) {
                    continue;
                }
                ++glyph_pixels;
                if (!touches(x, y, dark)) {
                    darkest_glyph = std::min(darkest_glyph, l);
                }
                // Enclosed: no glyph pixel touches the edge or a see-through pixel.
                ASSERT_TRUE(x > 0 && y > 0 && x < 35 && y < 35) << x << "," << y;
                // These neighbours are in range, because the assert above keeps x and y within
                // 1..34.
                for (auto [nx, ny] : {std::pair{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}}) {
                    EXPECT_GE(at(nx, ny)[3], 128) << nx << "," << ny;
                }
            }
        }
        // More than 100 glyph pixels rules out an image that would pass only because it has almost
        // no glyph.
        ASSERT_GT(glyph_pixels, 100);
        EXPECT_GE(contrast(darkest_glyph, lightest_outline), 4.5);
        for (double panel : panels) {
            // Against each panel, either the glyph or the outline must reach 4.5. Both are not
            // required.
            EXPECT_GE(std::max(contrast(darkest_glyph, panel), contrast(lightest_outline, panel)),
                      4.5)
                << panel;
        }
    }
    // The dot sits in the upper right quarter; elsewhere the two are the same.
    for (int y = 0; y < 36; ++y) {
        for (int x = 0; x < 36; ++x) {
            const std::size_t i = (static_cast<std::size_t>(y) * 36 + x) * 4;
            // Only rows 0 to 13 with columns 22 to 35 may differ. Every other pixel must match in
            // all four bytes.
            if (y >= 14 || x < 22) {
                EXPECT_TRUE(std::equal(&idle->rgba[i], &idle->rgba[i] + 4, &listening->rgba[i]))
                    << x << "," << y;
            }
        }
    }
    // Pixel (30, 6), inside the region that may differ: opaque and light in the listening image,
    // fully transparent in the idle one.
    const std::size_t dot = (6 * 36 + 30) * 4;
    EXPECT_EQ(listening->rgba[dot + 3], 255);
    EXPECT_GT(luminance(listening->rgba[dot], listening->rgba[dot + 1], listening->rgba[dot + 2]),
              0.5);
    EXPECT_EQ(idle->rgba[dot + 3], 0);
    // decode_png must also reject an empty span and four bytes that are not a PNG.
    EXPECT_FALSE(tray::decode_png(std::span<const std::uint8_t>()).ok());
    const std::uint8_t junk[] = {1, 2, 3, 4};
    EXPECT_FALSE(tray::decode_png(junk).ok());
}

} // namespace
} // namespace velomar::shell

namespace velomar::shell {
namespace {

// Runs the probe with DBUS_SESSION_BUS_ADDRESS and DISPLAY removed from its environment, so it has
// no bus to reach. Its stdout and stderr both go into one pipe. The test requires exit status 0
// and no bytes written.
TEST(TrayWithoutBus, the_tray_is_built_and_refreshed_silently_without_a_session_bus) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // rfind from position 0 tests for a prefix.
        if (entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0 && entry.rfind("DISPLAY=", 0) != 0) {
            env_text.push_back(entry);
        }
    }
    // env points into the strings owned by env_text, which outlive the spawn.
    std::vector<char*> env;
    for (auto& entry : env_text) {
        env.push_back(entry.data());
    }
    env.push_back(nullptr);
    std::string path = TRAY_NO_BUS_PROBE;
    char* argv[] = {path.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, path.c_str(), &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, read returns 0 once the child's copies are closed too.
    close(out[1]);
    std::string written;
    char buffer[256];
    // The pipe is drained to end of file before waitpid, so a child that writes more than the pipe
    // holds does not block while the parent waits.
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
        written.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(written, "");
}

} // namespace
} // namespace velomar::shell
