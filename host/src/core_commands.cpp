/*
 * Serves the host's built-in command groups. handle_core_command picks the group, and each group
 * function returns false for a command it does not offer, so the dispatcher can report that
 * command as missing. Once a command is recognised, it is answered by resolving or rejecting
 * through the responder. Event commands first validate the event name. They then add or remove
 * page listeners by window label and id, or forward a payload to the app's emit or emit_to.
 */
#include "core_commands.hpp"

#include "bridge_message.hpp"
#include "velomar/host/args.hpp"

namespace velomar::host {
namespace {

// Turns a void result into the bridge's answer: null on success, or the error text on failure.
void answer(CommandCall& call, const Result<void>& result) {
    if (result) {
        call.responder.resolve(nullptr);
    } else {
        call.responder.reject(result.error());
    }
}

// The call fails when the args lack a text "event" field, or when the name fails valid_event_name.
// For example, "my-app:ready" passes and "my app" fails.
Result<std::string> event_name(const CommandCall& call) {
    auto event = arg_text(call, "event");
    if (!event) {
        return event;
    }
    if (!valid_event_name(event.value())) {
        return fail("invalid event name \"" + event.value() + "\"");
    }
    return event;
}

bool event_command(CommandCall& call, PageListeners& listeners) {
    const std::string& command = call.command;
    if (command != "listen" && command != "unlisten" && command != "emit" && command != "emit_to") {
        return false;
    }
    auto event = event_name(call);
    if (!event) {
        call.responder.reject(event.error());
        return true;
    }
    if (command == "listen" || command == "unlisten") {
        // listen reads the page's id from "handler" and unlisten reads it from "eventId", the same
        // field names the bridge script sends. listen answers with that same id.
        auto id = arg_u32(call, command == "listen" ? "handler" : "eventId");
        if (!id) {
            call.responder.reject(id.error());
            return true;
        }
        if (command == "listen") {
            listeners.listen(call.window_label, event.value(), id.value());
            call.responder.resolve(id.value());
        } else {
            listeners.unlisten(call.window_label, event.value(), id.value());
            call.responder.resolve(nullptr);
        }
        return true;
    }
    // A missing payload is emitted as null, which is also what the bridge script sends for an
    // undefined payload.
    Json payload = call.args.contains("payload") ? call.args["payload"] : Json(nullptr);
    if (command == "emit") {
        answer(call, call.app.emit(event.value(), payload));
        return true;
    }
    // Only emit_to needs the text "target" argument, and it is checked after the event name.
    auto target = arg_text(call, "target");
    if (!target) {
        call.responder.reject(target.error());
        return true;
    }
    answer(call, call.app.emit_to(target.value(), event.value(), payload));
    return true;
}

bool app_command(CommandCall& call) {
    const PackageInfo& package = call.app.package_info();
    if (call.command == "name") {
        call.responder.resolve(package.name);
    } else if (call.command == "version") {
        call.responder.resolve(package.version);
    } else if (call.command == "identifier") {
        call.responder.resolve(call.app.context().identifier);
    } else {
        return false;
    }
    return true;
}

// Only close is offered here. A rid that arg_u32 cannot read is rejected with its error, and a rid
// that close_resource refuses gets an invalid-id message.
bool resources_command(CommandCall& call) {
    if (call.command != "close") {
        return false;
    }
    auto rid = arg_u32(call, "rid");
    if (!rid) {
        call.responder.reject(rid.error());
    } else if (!call.app.close_resource(rid.value())) {
        call.responder.reject("resource id " + std::to_string(rid.value()) + " is invalid");
    } else {
        call.responder.resolve(nullptr);
    }
    return true;
}

} // namespace

// The builder refuses plugins with these names, and dispatch checks them before plugins, so the
// three group names stay reserved.
bool is_core_group(std::string_view group) {
    return group == "event" || group == "app" || group == "resources";
}

bool handle_core_command(std::string_view group, CommandCall& call, PageListeners& listeners) {
    assert_main_thread();
    if (group == "event") {
        return event_command(call, listeners);
    }
    if (group == "app") {
        return app_command(call);
    }
    if (group == "resources") {
        return resources_command(call);
    }
    return false;
}

} // namespace velomar::host
