// The builder: what the application is made of, checked before anything is shown.
#include "app_core.hpp"
#include "core_commands.hpp"

#include <algorithm>
#include <cstdio>
#include <random>
#include <thread>

namespace velomar::host {
namespace {

// The embedded page's bridge token: 256 random bits as hex.
std::string random_token() {
    // Each round writes exactly eight hex digits: %08x pads to eight, and the nine-byte buffer
    // holds no more. Eight rounds therefore give a 64-character token.
    std::random_device random;
    std::string token;
    for (int i = 0; i < 8; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
        token += part;
    }
    return token;
}

// Refuses empty names and core group names. Each name is also compared with the names before it,
// so a duplicate is reported at its second registration.
Result<void> check_plugin_names(const std::vector<Plugin>& plugins) {
    for (std::size_t i = 0; i < plugins.size(); ++i) {
        const std::string& name = plugins[i].name;
        if (name.empty() || is_core_group(name)) {
            return fail("invalid plugin name \"" + name + "\"");
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (plugins[j].name == name) {
                return fail("plugin " + name + " registered twice");
            }
        }
    }
    return {};
}

} // namespace

// Once build passes its checks, the plugins and handlers are moved out of these parts into the
// core.
struct Builder::Parts {
    std::vector<Plugin> plugins;
    detail::Handlers handlers;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(Plugin plugin) {
    parts_->plugins.push_back(std::move(plugin));
    return *this;
}
// Each handler setter replaces any earlier handler of its kind, so only the last one set is kept.
Builder& Builder::invoke_handler(CommandHandler handler) {
    parts_->handlers.app = std::move(handler);
    return *this;
}
Builder& Builder::on_menu_event(MenuEventHandler handler) {
    parts_->handlers.menu = std::move(handler);
    return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
    parts_->handlers.window = std::move(handler);
    return *this;
}
Builder& Builder::setup(SetupHandler handler) {
    parts_->handlers.setup = std::move(handler);
    return *this;
}

Result<App> Builder::build(Context context) {
    if (auto names = check_plugin_names(parts_->plugins); !names) {
        return fail(names.error());
    }
    if (!detail::valid_application_id(context.identifier)) {
        return fail("invalid application identifier \"" + context.identifier + "\"");
    }
    if (context.window.label.empty()) {
        return fail("the configuration has no window");
    }
    auto core = std::make_shared<detail::AppCore>();
    core->self = core;
    core->context = std::move(context);
    core->plugins = std::move(parts_->plugins);
    core->handlers = std::move(parts_->handlers);
    // A fresh token is made for each build. bridge_script embeds it in the page, and
    // route_bridge_message compares against it to mark the page's messages as local.
    core->token = random_token();
    // hardware_concurrency may report 0 when the count is unknown, and max then still gives at
    // least 2.
    unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    core->runtime = std::make_unique<Runtime>(cores, 64);
    core->args = detail::command_line(core->automation);
    // If the toolkit cannot start, an error is returned instead of an App.
    if (!detail::init_toolkit(core->automation)) {
        return fail("cannot open the display");
    }
    return App(core);
}

} // namespace velomar::host
