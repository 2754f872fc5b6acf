#include "app_commands.hpp"

#include "tray.hpp"

namespace velomar::shell {
namespace {

// The wording of the host's argument errors.
host::Error arg_error(std::string_view command, std::string_view key, const std::string& what) {
    return host::fail("invalid args `" + std::string(key) + "` for command `" +
                      std::string(command) + "`: " + what);
}

const Json* find_arg(const Json& args, std::string_view key) {
    if (!args.is_object()) {
        return nullptr;
    }
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

host::Error missing(std::string_view command, std::string_view key) {
    return arg_error(command, key,
                     "command " + std::string(command) + " missing required key " +
                         std::string(key));
}

Result<bool> read_bool(const Json& args, std::string_view command, std::string_view key) {
    const Json* value = find_arg(args, key);
    if (value == nullptr) {
        return missing(command, key);
    }
    if (!value->is_boolean()) {
        return arg_error(command, key,
                         "invalid type " + std::string(value->type_name()) +
                             ", expected a boolean");
    }
    return value->get<bool>();
}

Result<std::string> read_text(const Json& args, std::string_view command, std::string_view key) {
    const Json* value = find_arg(args, key);
    if (value == nullptr) {
        return missing(command, key);
    }
    if (!value->is_string()) {
        return arg_error(command, key,
                         "invalid type " + std::string(value->type_name()) + ", expected a string");
    }
    return value->get<std::string>();
}

// Stricter than the host's whole-number readers: a number with a fraction or an exponent
// (3.0 included) is refused, as is any negative number.
Result<std::uint64_t> read_u64(const Json& args, std::string_view command, std::string_view key) {
    const Json* value = find_arg(args, key);
    if (value == nullptr) {
        return missing(command, key);
    }
    const std::string expected = "expected u64";
    if (value->is_number_unsigned()) {
        return value->get<std::uint64_t>();
    }
    if (value->is_number_integer()) {
        return arg_error(command, key,
                         "invalid value: integer `" + value->dump() + "`, " + expected);
    }
    if (value->is_number_float()) {
        return arg_error(command, key,
                         "invalid type: floating point `" + value->dump() + "`, " + expected);
    }
    return arg_error(command, key,
                     "invalid type " + std::string(value->type_name()) + ", " + expected);
}

} // namespace

Result<SetTrayListeningArgs> read_set_tray_listening_args(const Json& args,
                                                          std::string_view command) {
    SetTrayListeningArgs read;
    auto listening = read_bool(args, command, "listening");
    if (!listening) {
        return host::fail(listening.error());
    }
    read.listening = listening.value();
    auto count = read_u64(args, command, "timerCount");
    if (!count) {
        return host::fail(count.error());
    }
    read.timer_count = count.value();
    auto locale = read_text(args, command, "locale");
    if (!locale) {
        return host::fail(locale.error());
    }
    read.locale = std::move(locale.value());
    auto running = read_bool(args, command, "timerRunning");
    if (!running) {
        return host::fail(running.error());
    }
    read.timer_running = running.value();
    if (find_arg(args, "hasTimer") != nullptr) {
        auto has_timer = read_bool(args, command, "hasTimer");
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
    return std::nullopt;
}

} // namespace velomar::shell
