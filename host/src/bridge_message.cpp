#include "bridge_message.hpp"

#include <cctype>

namespace velomar::host {

Result<BridgeMessage> parse_bridge_message(std::string_view json_text) {
    if (json_text.size() > kMaxBridgeMessageBytes) {
        return fail("bridge message too large");
    }
    auto parsed = nlohmann::json::parse(json_text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return fail("malformed bridge message: not an object");
    }
    auto token = parsed.find("token");
    auto key = parsed.find("key");
    if (key == parsed.end() || !key->is_string() || key->get_ref<const std::string&>().empty()) {
        return fail("malformed bridge message: no command");
    }
    BridgeMessage message;
    message.key = key->get<std::string>();
    if (token != parsed.end() && token->is_string()) {
        message.token = token->get<std::string>();
    }
    auto args = parsed.find("args");
    if (args == parsed.end() || args->is_null()) {
        message.args = nlohmann::json::object();
    } else if (args->is_object()) {
        message.args = std::move(*args);
    } else {
        return fail("malformed bridge message: arguments are not an object");
    }
    return message;
}

Result<CommandKey> parse_command_key(std::string_view key) {
    constexpr std::string_view prefix = "plugin:";
    CommandKey out;
    if (key.substr(0, prefix.size()) != prefix) {
        out.command = std::string(key);
        return out;
    }
    std::string_view rest = key.substr(prefix.size());
    auto bar = rest.find('|');
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) {
        return fail("malformed command key " + std::string(key));
    }
    out.plugin = true;
    out.group = std::string(rest.substr(0, bar));
    out.command = std::string(rest.substr(bar + 1));
    return out;
}

bool valid_event_name(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    for (unsigned char c : name) {
        if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) {
            return false;
        }
    }
    return true;
}

} // namespace velomar::host
