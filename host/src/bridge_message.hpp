// The messages that the page's bridge script posts to the host, and the names they carry.
#pragma once

#include "velomar/host/result.hpp"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velomar::host {

// A message beyond this size is refused before it is parsed.
inline constexpr std::size_t kMaxBridgeMessageBytes = 16u * 1024u * 1024u;
// Arrays and objects nested deeper than this are refused before a value is built: copies, dumps and
// comparisons of a JSON value recurse, and they run on the main thread.
inline constexpr std::size_t kMaxBridgeMessageDepth = 128;
inline constexpr const char* kNestedTooDeeplyText = "malformed bridge message: nested too deeply";

struct BridgeMessage {
    std::string token;
    std::string key;
    nlohmann::json args; // always an object
};

// Reads {"token": text, "key": text, "args": object (optional)}; anything else is refused.
Result<BridgeMessage> parse_bridge_message(std::string_view json_text);

// "plugin:<group>|<command>" or a bare application command.
struct CommandKey {
    bool plugin = false;
    std::string group; // plugin or host group name; empty for an application command
    std::string command;
};
Result<CommandKey> parse_command_key(std::string_view key);

// Event names hold letters, digits, '-', '/', ':' and '_' only, and are not empty.
bool valid_event_name(std::string_view name);

} // namespace velomar::host
