/*
 * Handles the plugin's three commands. Arguments are parsed on the calling thread, and a parse
 * error rejects the call at once. A valid request, the app handle and a copy of the responder are
 * posted to the main thread, where the GTK dialog is shown and later answers that responder. A
 * known command returns true on every path; any other command returns false.
 */
#include "velomar/host/dialog_plugin.hpp"

#include "dialog_request.hpp"
#include "gtk_dialogs.hpp"

namespace velomar::host {
namespace {

bool message(CommandCall& call) {
    auto request = dialog::read_message_request(call.args);
    if (!request) {
        call.responder.reject(request.error());
        return true;
    }
    // The task captures the request and responder by value, because the call returns before the
    // dialog is answered.
    post_to_main_thread(
        [app = call.app, request = std::move(request.value()), responder = call.responder] {
            dialog::show_message(app, request, responder);
        });
    return true;
}

bool file_dialog(CommandCall& call, bool save) {
    auto request = dialog::read_file_request(call.args, save);
    if (!request) {
        call.responder.reject(request.error());
        return true;
    }
    post_to_main_thread(
        [app = call.app, request = std::move(request.value()), responder = call.responder] {
            dialog::show_file_chooser(app, request, responder);
        });
    return true;
}

} // namespace

Plugin dialog_plugin() {
    Plugin plugin;
    plugin.name = "dialog";
    plugin.on_command = [](CommandCall& call) {
        if (call.command == "message") {
            return message(call);
        }
        if (call.command == "save" || call.command == "open") {
            return file_dialog(call, call.command == "save");
        }
        return false;
    };
    return plugin;
}

} // namespace velomar::host
