/*
 * A plugin named "process" that handles the exit and restart commands and answers false for any
 * other command.
 */
#include "velomar/host/process_plugin.hpp"

#include "velomar/host/args.hpp"

namespace velomar::host {

Plugin process_plugin() {
    Plugin plugin;
    plugin.name = "process";
    plugin.on_command = [](CommandCall& call) {
        if (call.command == "exit") {
            auto code = arg_i32(call, "code");
            // A bad or missing code still counts as handled, with the argument error as the
            // rejection.
            if (!code) {
                call.responder.reject(code.error());
                return true;
            }
            call.responder.resolve(nullptr);
            call.app.exit(code.value());
            return true;
        }
        if (call.command == "restart") {
            call.responder.resolve(nullptr);
            call.app.restart();
            return true;
        }
        return false;
    };
    return plugin;
}

} // namespace velomar::host
