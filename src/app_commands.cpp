/*
 * Turns a page command name and its JSON arguments into an answer. run_app_command matches the
 * name against four commands and, for set_tray_listening, reads the arguments through the host's
 * argument readers. It then calls the application, the tray refresh or the injected relaunch
 * starter. Any failure becomes a rejection that carries the reader's or callee's error text, and
 * success answers with JSON null.
 */
#include "app_commands.hpp"

#include "tray.hpp"
#include "velomar/host/args.hpp"

namespace velomar::shell {

Result<SetTrayListeningArgs> read_set_tray_listening_args(const Json& args,
                                                          std::string_view command) {
    SetTrayListeningArgs read;
    // Each key is checked before the next is read, so the error names the first bad key in order.
    auto listening = host::arg_bool(args, command, "listening");
    if (!listening) {
        return host::fail(listening.error());
    }
    read.listening = listening.value();
    auto count = host::arg_plain_u64(args, command, "timerCount");
    if (!count) {
        return host::fail(count.error());
    }
    read.timer_count = count.value();
    auto locale = host::arg_text(args, command, "locale");
    if (!locale) {
        return host::fail(locale.error());
    }
    read.locale = std::move(locale.value());
    auto running = host::arg_bool(args, command, "timerRunning");
    if (!running) {
        return host::fail(running.error());
    }
    read.timer_running = running.value();
    // Optional: a page of an earlier version does not send it.
    if (args.is_object() && args.contains("hasTimer")) {
        auto has_timer = host::arg_bool(args, command, "hasTimer");
        if (!has_timer) {
            return host::fail(has_timer.error());
        }
        read.has_timer = has_timer.value();
    }
    return read;
}

std::optional<Result<Json>> run_app_command(const ShellApp& app, std::string_view command,
                                            const Json& args, const RelaunchStarter& relaunch) {
    if (command == "set_tray_listening") {
        auto read = read_set_tray_listening_args(args, command);
        if (!read) {
            return Result<Json>(host::fail(read.error()));
        }
        const auto& a = read.value();
        auto refreshed =
            refresh_tray(app, a.listening, a.timer_count, a.timer_running, a.locale, a.has_timer);
        if (!refreshed) {
            return Result<Json>(host::fail(refreshed.error()));
        }
        return Result<Json>(Json(nullptr));
    }
    if (command == "show_window") {
        app.show_main_window();
        return Result<Json>(Json(nullptr));
    }
    if (command == "schedule_app_relaunch") {
        // The starter is passed in, so tests can replace the real relaunch.
        auto started = relaunch();
        if (!started) {
            return Result<Json>(host::fail(started.error()));
        }
        return Result<Json>(Json(nullptr));
    }
    if (command == "quit_for_update") {
        app.exit(0);
        return Result<Json>(Json(nullptr));
    }
    // nullopt tells the caller that the name belongs to none of these commands.
    return std::nullopt;
}

} // namespace velomar::shell
