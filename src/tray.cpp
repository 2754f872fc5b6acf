/*
 * Builds the tray icon and its seven-item menu, keeps their handles with the shell app, and later
 * rewrites labels, enabled states, tooltip, title and image from the page's listening and timer
 * state. setup_tray must run first, because refresh_tray finds the icon by kTrayId and the items
 * through the app. Menu picks and icon clicks come back through handlers captured at setup. Each
 * handler shows the main window, exits, or emits a named event to the front end. The listening
 * flag kept in TrayMenuItems is shared across refreshes and decides whether the image is swapped.
 */
#include "tray.hpp"

#include "tray_images.hpp"
#include "tray_texts.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace velomar::shell {
namespace {

// Picks the embedded PNG bytes for the state and decodes them; a decode failure comes back as the
// Result's error.
Result<tray::Image> tray_image(bool listening) {
    return tray::decode_png(listening ? listening_tray_png() : idle_tray_png());
}

// Passed alongside the decoded image, so a panel that looks icons up by theme name has one to use.
const char* tray_icon_name(bool listening) {
    return listening ? kListeningTrayIconName : kIdleTrayIconName;
}

// The bundle's own icons folder beside the launcher, so a build that was never installed still
// names icons that the panel can find; empty when there is none.
std::string bundle_icon_folder() {
    // The error_code overloads turn an unreadable link or a missing folder into an empty string
    // instead of an exception.
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return {};
    }
    // For example, a launcher at /opt/app/bin/launcher gives /opt/app/bin/icons.
    const auto folder = program.parent_path() / "icons";
    return std::filesystem::is_directory(folder, error) ? folder.string() : std::string();
}

} // namespace

Result<void> setup_tray(std::shared_ptr<const ShellApp> app) {
    // Decoded before anything is created, so a bad image fails setup before any menu item exists.
    auto idle = tray_image(false);
    if (!idle) {
        return host::fail(idle.error());
    }

    struct Spec {
        const char* id;
        const char* text;
        bool enabled;
    };
    // Creation order; every item starts with its English text.
    const Spec specs[] = {{"start-timer", "Start timer", true}, {"pause-timer", "Pause", false},
                          {"start", "Start listening", true},   {"stop", "Stop listening", false},
                          {"stop-timer", "Stop timer", false},  {"show", "Open Velomar", true},
                          {"quit", "Quit Velomar", true}};
    // Items are pushed in specs order, so made[0] to made[6] below match the array; reordering
    // specs means changing these bindings too.
    std::vector<tray::MenuItem> made;
    for (const Spec& spec : specs) {
        auto item = tray::MenuItem::create(spec.id, spec.text, spec.enabled);
        if (!item) {
            return host::fail(item.error());
        }
        made.push_back(item.value());
    }
    const auto& start_timer = made[0];
    const auto& pause_timer = made[1];
    const auto& start = made[2];
    const auto& stop = made[3];
    const auto& stop_timer = made[4];
    const auto& show = made[5];
    const auto& quit = made[6];

    // The menu's visible order differs from creation order: stop_timer follows pause_timer, the
    // listening pair comes next, and a separator sits before show and quit.
    auto menu = tray::Menu::create(
        {start_timer, pause_timer, stop_timer, start, stop, tray::Separator{}, show, quit});
    if (!menu) {
        return host::fail(menu.error());
    }

    tray::TrayIconOptions options;
    options.id = kTrayId;
    options.icon = std::move(idle.value());
    options.icon_name = tray_icon_name(false);
    options.icon_theme_path = bundle_icon_folder();
    options.icon_is_template = true;
    options.menu = std::move(menu.value());
    options.tooltip = "Velomar";
    options.menu_on_left_click = true;
    // The handlers capture the shared_ptr by value, so the app stays alive as long as the icon
    // holds these callbacks.
    options.on_menu_event = [app](const std::string& id) {
        on_tray_menu_event(*app, id);
    };
    options.on_tray_icon_event = [app](const tray::TrayIconEvent& e) {
        on_tray_icon_event(*app, e);
    };
    auto icon = tray::TrayIcon::create(std::move(options));
    if (!icon) {
        return host::fail(icon.error());
    }
    // From here on, tray_by_id(kTrayId) in refresh_tray can find this icon.
    app->keep_tray_icon(icon.value());

    // Aggregate initialization is positional, so this list must follow TrayMenuItems' field order:
    // start_timer, pause_timer, start, stop, stop_timer, show, quit; icon_listening keeps its
    // default of false.
    app->manage_tray_items(std::shared_ptr<TrayMenuItems>(
        new TrayMenuItems{start_timer, pause_timer, start, stop, stop_timer, show, quit}));

    // Listening is false here, matching icon_listening's default, so the exchange finds no change
    // and the idle image set above is not applied again.
    return refresh_tray(*app, false, 0, false, "en");
}

Result<void> refresh_tray(const ShellApp& app, bool listening, std::uint64_t timer_count,
                          bool timer_running, std::string_view locale, bool has_timer) {
    auto icon = app.tray_by_id(kTrayId);
    if (!icon) {
        return {};
    }
    auto items = app.tray_menu_items();
    if (!items) {
        return {};
    }
    const TrayTexts texts = tray_texts(listening, timer_count, timer_running, locale);
    // For example, timer_count 0 with has_timer false disables both pause and stop timer, while
    // count 0 with has_timer true enables them.
    const bool has_timers = timer_count != 0 || has_timer;

    // Host requests in a fixed order; the first failure ends the refresh.
    const std::function<Result<void>()> steps[] = {
        [&] { return items->start_timer.set_text(texts.start_timer); },
        [&] { return items->pause_timer.set_text(texts.pause_timer); },
        [&] { return items->pause_timer.set_enabled(has_timers); },
        [&] { return items->start.set_text(texts.start); },
        [&] { return items->start.set_enabled(!listening); },
        [&] { return items->stop.set_text(texts.stop); },
        [&] { return items->stop.set_enabled(listening); },
        [&] { return items->stop_timer.set_text(texts.stop_timer); },
        [&] { return items->stop_timer.set_enabled(has_timers); },
        [&] { return items->show.set_text(texts.show); },
        [&] { return items->quit.set_text(texts.quit); },
        [&] {
            // Status is empty when not listening and no timer is counted, so the tooltip falls
            // back to the app name while the title below is cleared with nullopt.
            return icon->set_tooltip(texts.status.empty() ? std::string("Velomar") : texts.status);
        },
        [&] {
            return icon->set_title(texts.status.empty() ? std::nullopt
                                                        : std::optional<std::string>(texts.status));
        },
    };
    // The steps capture by reference, which holds because they all run inside this call while
    // texts, icon and items are alive.
    for (const auto& step : steps) {
        if (auto done = step(); !done) {
            return done;
        }
    }
    // The flag changes before the image: a failed image change is not retried by a later
    // refresh with the same state.
    if (items->icon_listening.exchange(listening) != listening) {
        // For example, if the last value was false and listening is now true, the exchange returns
        // false and the image is swapped; a second refresh with true gets true back and skips.
        return set_tray_icon(*icon, listening);
    }
    return {};
}

Result<void> set_tray_icon(tray::TrayIcon& icon, bool listening) {
    auto image = tray_image(listening);
    if (!image) {
        return host::fail(image.error());
    }
    if (auto set = icon.set_icon(image.value(), std::string(tray_icon_name(listening))); !set) {
        return set;
    }
    // The template flag is applied again after every image change, as it was at creation.
    return icon.set_icon_as_template(true);
}

void emit_to_front_end(const ShellApp& app, std::string_view event) {
    app.emit_null(event);
}

// Ids match those created in setup_tray; any other id is ignored.
void on_tray_menu_event(const ShellApp& app, const std::string& item_id) {
    if (item_id == "show") {
        app.show_main_window();
    } else if (item_id == "quit") {
        app.exit(0);
    } else if (item_id == "start") {
        emit_to_front_end(app, "mirvo://start");
    } else if (item_id == "stop") {
        emit_to_front_end(app, "mirvo://stop");
    } else if (item_id == "start-timer") {
        emit_to_front_end(app, "mirvo://timer-start");
    } else if (item_id == "pause-timer") {
        emit_to_front_end(app, "mirvo://timer-pause");
    } else if (item_id == "stop-timer") {
        // The window is shown before the event is emitted.
        app.show_main_window();
        emit_to_front_end(app, "mirvo://timer-stop");
    }
}

// Only the release of a left-button click shows the window; presses, other buttons and other event
// kinds do nothing.
void on_tray_icon_event(const ShellApp& app, const tray::TrayIconEvent& event) {
    if (event.kind == tray::TrayIconEvent::Kind::Click &&
        event.button == tray::TrayIconEvent::Button::Left &&
        event.state == tray::TrayIconEvent::ButtonState::Up) {
        app.show_main_window();
    }
}

} // namespace velomar::shell

namespace velomar::shell {

void on_app_menu_event(const ShellApp& app, const std::string& item_id) {
    if (item_id == "check-for-updates") {
        emit_to_front_end(app, "mirvo://check-for-updates");
    }
}

} // namespace velomar::shell
