#include "velomar/host/opener_plugin.hpp"

#include "open_target.hpp"
#include "velomar/host/args.hpp"
#include "velomar/support/launcher.hpp"

#include <cstring>

namespace velomar::host {
namespace {

struct OpenerScope {
    std::vector<std::string> allowed, denied;
};

// The opener's global scope, with whatever the entry that allowed the call adds.
OpenerScope opener_scope(const CommandCall& call) {
    const AccessList& access = call.app.context().access;
    OpenerScope scope{{}, call.scope_denied};
    if (auto global = access.global_scopes.find("opener"); global != access.global_scopes.end()) {
        scope.allowed = global->second;
    }
    scope.allowed.insert(scope.allowed.end(), call.scope_allowed.begin(), call.scope_allowed.end());
    return scope;
}

// Starts xdg-open with one argument and reaps it on the blocking pool; the answer does not wait
// for it, since an opener may stay until the browser it started ends.
void launch_opener(const CommandCall& call, const std::string& target) {
    auto child = support::start_program({"xdg-open", target});
    if (!child.started()) {
        call.responder.reject("Failed to start xdg-open: " +
                              std::string(std::strerror(child.error)));
        return;
    }
    call.app.runtime().spawn_blocking([pid = child.pid] { (void)support::wait_for_exit(pid); });
    call.responder.resolve(nullptr);
}

bool open_url(CommandCall& call) {
    auto text = arg_text(call, "url");
    if (!text) {
        call.responder.reject(text.error());
        return true;
    }
    const OpenerScope scope = opener_scope(call);
    auto url = opener::url_to_open(text.value(), scope.allowed, scope.denied);
    if (!url) {
        call.responder.reject(url.error());
        return true;
    }
    launch_opener(call, url.value());
    return true;
}

bool reveal_item_in_dir(CommandCall& call) {
    auto path = arg_text(call, "path");
    if (!path) {
        call.responder.reject(path.error());
        return true;
    }
    auto folder = opener::folder_to_reveal(path.value());
    if (!folder) {
        call.responder.reject(folder.error());
        return true;
    }
    launch_opener(call, folder->string());
    return true;
}

} // namespace

Plugin opener_plugin() {
    Plugin plugin;
    plugin.name = "opener";
    plugin.on_command = [](CommandCall& call) {
        if (call.command == "open_url") {
            return open_url(call);
        }
        if (call.command == "reveal_item_in_dir") {
            return reveal_item_in_dir(call);
        }
        return false;
    };
    return plugin;
}

} // namespace velomar::host
