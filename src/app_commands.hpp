// The application's own page commands: set_tray_listening, show_window, schedule_app_relaunch and
// quit_for_update. All run on the main thread and answer before they return.
#pragma once

#include "shell_app.hpp"
#include "velomar/host/result.hpp"

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velomar::shell {

using host::Result;
using Json = nlohmann::json;

struct SetTrayListeningArgs {
    bool listening = false;
    std::uint64_t timer_count = 0;
    std::string locale;
    bool timer_running = false;
    bool has_timer = false;
};

// Reads the four keys in order (listening, timerCount, locale, timerRunning); the first missing
// or mistyped one fails with an argument error naming the key and the command. timerCount is a
// whole number written without fraction or exponent, 0 to 18446744073709551615. An optional
// fifth, hasTimer, says that the page has a current timer even when none runs (false when absent).
Result<SetTrayListeningArgs> read_set_tray_listening_args(const Json& args,
                                                          std::string_view command);

// How the commands start the relaunch script; replaced in tests.
using RelaunchStarter = std::function<Result<void>()>;

// Runs one of the four commands and gives its answer (null or the rejection text); nullopt when
// the name is none of them, so the host answers with its own error.
std::optional<Result<Json>> run_app_command(const ShellApp& app, std::string_view command,
                                            const Json& args, const RelaunchStarter& relaunch);

} // namespace velomar::shell
