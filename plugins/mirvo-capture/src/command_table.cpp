#include "command_table.hpp"

#include "strict_json.hpp"

#include <array>

namespace mirvo::plugin {
namespace {

using json = nlohmann::json;

constexpr std::array<ArgSpec, 1> kOptionalRef = {{{"localRef", ArgType::optional_text}}};
constexpr std::array<ArgSpec, 1> kRef = {{{"localRef", ArgType::text}}};
constexpr std::array<ArgSpec, 4> kUpload = {{{"localRef", ArgType::text},
                                             {"index", ArgType::index},
                                             {"url", ArgType::text},
                                             {"contentType", ArgType::text}}};
constexpr std::array<ArgSpec, 2> kLogin = {
    {{"authorizeUrl", ArgType::text}, {"callbackScheme", ArgType::text}}};
constexpr std::array<ArgSpec, 1> kSession = {{{"session", ArgType::session}}};
constexpr std::span<const ArgSpec> kNone{};

constexpr std::array<CommandSpec, 14> kCommands = {{
    {"start_listen", kOptionalRef, WorkPlace::pool},
    {"stop_listen", kNone, WorkPlace::pool},
    {"listen_status", kNone, WorkPlace::task},
    {"rotate_listen_chunk", kNone, WorkPlace::pool},
    {"list_local_chunks", kRef, WorkPlace::pool},
    {"prepare_chunks", kRef, WorkPlace::pool},
    {"discard_local", kRef, WorkPlace::task},
    {"request_system_permissions", kNone, WorkPlace::task},
    {"upload_local_chunk", kUpload, WorkPlace::pool},
    {"read_local_audio", kRef, WorkPlace::pool},
    // The wait runs on the pool; the window steps after it run in the task.
    {"login", kLogin, WorkPlace::pool},
    {"store_session", kSession, WorkPlace::task},
    {"load_session", kNone, WorkPlace::task},
    {"clear_session", kNone, WorkPlace::task},
}};

std::string_view kind_of(const json& value) {
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return "a boolean";
    case json::value_t::string:
        return "a string";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        return "an integer";
    case json::value_t::number_float:
        return "a number with a fraction or exponent";
    case json::value_t::object:
        return "an object";
    case json::value_t::array:
        return "an array";
    default:
        return "a value of another kind";
    }
}

Failure argument_error(const CommandSpec& command, const ArgSpec& arg, std::string reason) {
    return fail("invalid args `" + std::string(arg.key) + "` for command `" +
                std::string(command.name) + "`: " + reason);
}

std::string_view expected_of(ArgType type) {
    switch (type) {
    case ArgType::text:
        return "a string";
    case ArgType::optional_text:
        return "a string or null";
    case ArgType::index:
        return "a whole number from 0 to 4294967295";
    case ArgType::session:
        return "a StoredSession object of the strings token, name, org and locale";
    }
    return "a value";
}

} // namespace

std::span<const CommandSpec> command_table() {
    return kCommands;
}

const CommandSpec* find_command(std::string_view name) {
    for (const CommandSpec& command : kCommands) {
        if (command.name.size() == name.size() && command.name == name) {
            return &command;
        }
    }
    return nullptr;
}

std::optional<std::string> CommandArgs::optional_text(std::string_view key) const {
    const auto it = values_.find(key);
    if (it == values_.end() || !std::holds_alternative<std::string>(it->second)) {
        return std::nullopt;
    }
    return std::get<std::string>(it->second);
}

std::string CommandArgs::text(std::string_view key) const {
    return optional_text(key).value_or(std::string());
}

std::uint32_t CommandArgs::index(std::string_view key) const {
    const auto it = values_.find(key);
    if (it == values_.end() || !std::holds_alternative<std::uint32_t>(it->second)) {
        return 0;
    }
    return std::get<std::uint32_t>(it->second);
}

const json& CommandArgs::object(std::string_view key) const {
    static const json kNull;
    const auto it = values_.find(key);
    if (it == values_.end() || !std::holds_alternative<json>(it->second)) {
        return kNull;
    }
    return std::get<json>(it->second);
}

bool is_stored_session_value(const json& value) {
    if (value.is_array()) {
        if (value.size() != 4) {
            return false;
        }
        for (const json& element : value) {
            if (!element.is_string()) {
                return false;
            }
        }
        return true;
    }
    if (!value.is_object()) {
        return false;
    }
    for (const char* key : {"token", "name", "org", "locale"}) {
        const auto it = value.find(key);
        if (it == value.end() || !it->is_string()) {
            return false;
        }
    }
    return true;
}

Result<CommandArgs> read_arguments(const CommandSpec& command, const json& args) {
    CommandArgs read;
    for (const ArgSpec& arg : command.args) {
        const json* value = nullptr;
        if (args.is_object()) {
            if (const auto it = args.find(arg.key); it != args.end()) {
                value = &*it;
            }
        }
        if (value == nullptr || value->is_null()) {
            if (arg.type == ArgType::optional_text) {
                read.set(arg.key, std::monostate{});
                continue;
            }
            return argument_error(command, arg,
                                  value == nullptr ? "missing required key " + std::string(arg.key)
                                                   : "invalid type: null, expected " +
                                                         std::string(expected_of(arg.type)));
        }
        bool accepted = false;
        switch (arg.type) {
        case ArgType::text:
        case ArgType::optional_text:
            if ((accepted = value->is_string())) {
                read.set(arg.key, value->get<std::string>());
            }
            break;
        case ArgType::index:
            if ((accepted = is_whole_number_within(*value, 0xFFFFFFFFull))) {
                read.set(arg.key, static_cast<std::uint32_t>(value->get<std::uint64_t>()));
            }
            break;
        case ArgType::session:
            if ((accepted = is_stored_session_value(*value))) {
                read.set(arg.key, *value);
            }
            break;
        }
        if (!accepted) {
            std::string reason = "invalid type: " + std::string(kind_of(*value));
            if (value->is_number()) {
                reason = "invalid value: " + value->dump();
            }
            return argument_error(command, arg,
                                  reason + ", expected " + std::string(expected_of(arg.type)));
        }
    }
    return read;
}

} // namespace mirvo::plugin
