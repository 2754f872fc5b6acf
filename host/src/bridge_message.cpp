/*
 * Turns the bridge's JSON text into a BridgeMessage, and checks command keys and event names.
 * parse_bridge_message first checks the text's size. It then runs DepthCheck as a SAX pass that
 * builds no value. Only when the nesting is within bounds does it parse the full value, require a
 * non-empty string key, take a string token if present, and default missing or null args to an
 * empty object.
 */
#include "bridge_message.hpp"

#include <cctype>

namespace velomar::host {
namespace {

// Reads the text without building it, counting how deep arrays and objects nest; stops at the
// first level beyond the limit.
class DepthCheck : public nlohmann::json_sax<nlohmann::json> {
public:
    // This flag is set when an opening bracket pushes the depth past kMaxBridgeMessageDepth. The
    // pass stops at that point, so the flag is never cleared afterwards.
    bool too_deep = false;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    // A syntax error ends the pass without setting too_deep, and the full parse below then refuses
    // the text.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    bool enter() {
        // The top-level object counts as depth 1. With a limit of 128, the 129th nested opening
        // makes too_deep true and stops the pass.
        too_deep = ++depth_ > kMaxBridgeMessageDepth;
        return !too_deep;
    }
    bool leave() {
        --depth_;
        return true;
    }
    std::size_t depth_ = 0;
};

} // namespace

Result<BridgeMessage> parse_bridge_message(std::string_view json_text) {
    if (json_text.size() > kMaxBridgeMessageBytes) {
        return fail("bridge message too large");
    }
    DepthCheck depth;
    // The parse is non-strict, so text after the first value is ignored. Only the depth flag is
    // read here, and validity is left to the full parse.
    nlohmann::json::sax_parse(json_text, &depth, nlohmann::json::input_format_t::json, false);
    if (depth.too_deep) {
        return fail(kNestedTooDeeplyText);
    }
    // Exceptions are off, so invalid JSON yields a discarded value instead of throwing.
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
    // A missing or non-string token is not an error; the token is simply left empty.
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
    // Examples: "greet" becomes a bare application command, and "plugin:event|listen" gives group
    // "event" and command "listen". Splitting happens at the first bar, so "plugin:a|b|c" gives
    // command "b|c".
    if (key.substr(0, prefix.size()) != prefix) {
        out.command = std::string(key);
        return out;
    }
    std::string_view rest = key.substr(prefix.size());
    auto bar = rest.find('|');
    // Keys with no bar, an empty group or an empty command are refused, as in "plugin:event",
    // "plugin:|x" and "plugin:event|".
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
    // Each byte is tested as an unsigned char because std::isalnum is undefined for negative
    // values. Which letters count follows the current C locale.
    for (unsigned char c : name) {
        if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) {
            return false;
        }
    }
    return true;
}

} // namespace velomar::host
