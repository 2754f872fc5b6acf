/*
 * Routes one bridge message from its text to a handler. route_bridge_message parses the message
 * and marks it local only when both the token and the source agree. It then checks access with
 * that flag and the window label, splits the command key and builds a CommandCall. dispatch sends
 * bare keys to the application's handler, core groups to handle_core_command and any other group
 * to the plugin of that name. A missing handler, an unknown command or a thrown exception is
 * answered with a rejection.
 */
#include "bridge_dispatch.hpp"

#include "access.hpp"
#include "bridge_message.hpp"
#include "core_commands.hpp"
#include "velomar/host/main_thread.hpp"

namespace velomar::host::detail {
namespace {

void dispatch(AppCore& core, CommandCall& call, const CommandKey& key) {
    try {
        if (!key.plugin) {
            if (!core.handlers.app || !core.handlers.app(call)) {
                call.responder.reject("command " + key.command + " not found");
            }
            return;
        }
        // Core groups are tried before plugins, and the builder refuses plugins with these names,
        // so event, app and resources cannot be taken over.
        if (is_core_group(key.group)) {
            if (!handle_core_command(key.group, call, core.page_listeners)) {
                call.responder.reject("command " + key.command + " not found");
            }
            return;
        }
        // Plugins are matched by exact name. The builder refuses duplicates, so at most one plugin
        // can match.
        for (auto& plugin : core.plugins) {
            if (plugin.name == key.group) {
                if (!plugin.on_command || !plugin.on_command(call)) {
                    call.responder.reject("command " + key.command + " not found");
                }
                return;
            }
        }
        call.responder.reject("plugin " + key.group + " not found");
    } catch (const std::exception& e) {
        call.responder.reject(e.what());
    } catch (...) {
        call.responder.reject(kTaskFailedText);
    }
}

} // namespace

void route_bridge_message(AppCore& core, std::string_view json_text, const BridgeSource& source,
                          const Responder& responder) {
    assert_main_thread();
    auto message = parse_bridge_message(json_text);
    if (!message) {
        responder.reject(message.error());
        return;
    }
    // Both parts are required: a matching token from a window that is not the embedded page, or
    // the embedded page with another token, counts as not local.
    bool local = message->token == core.token && source.embedded_page;
    auto access = check_access(core.context.access, message->key, {source.window_label, local});
    if (!access) {
        responder.reject(access.error());
        return;
    }
    auto key = parse_command_key(message->key);
    if (!key) {
        responder.reject(key.error());
        return;
    }
    // The args are moved out of the message. The URL lists come from the access entry that
    // check_access returned.
    CommandCall call{
        key->command,  std::move(message->args),     source.window_label,        responder,
        core.handle(), access.value()->allowed_urls, access.value()->denied_urls};
    dispatch(core, call, key.value());
}

} // namespace velomar::host::detail
