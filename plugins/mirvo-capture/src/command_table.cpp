#include "command_table.hpp"

#include "session_storage.hpp"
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
    case json::value_t::number_float:
        return "a number";
    case json::value_t::object:
        return "an object";
    case json::value_t::array:
        return "an array";
    default:
        return "a value of another kind";
    }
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
    return stored_session_from_json(value).has_value();
}

std::string argument_error_text(std::string_view command, std::string_view key,
                                std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(reason);
}

const json* JsonArguments::find(std::string_view key) const {
    if (!args_.is_object()) {
        return nullptr;
    }
    const auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
}

Failure JsonArguments::refuse(std::string_view key, std::string reason) const {
    return fail(argument_error_text(command_, key, reason));
}

Result<std::string> JsonArguments::text(std::string_view key) const {
    const json* value = find(key);
    if (value == nullptr) {
        return refuse(key, "missing required key " + std::string(key));
    }
    if (!value->is_string()) {
        return refuse(key, "invalid type: " + std::string(kind_of(*value)) + ", expected a string");
    }
    return value->get<std::string>();
}

Result<std::optional<std::string>> JsonArguments::optional_text(std::string_view key) const {
    const json* value = find(key);
    if (value == nullptr || value->is_null()) {
        return std::optional<std::string>();
    }
    if (!value->is_string()) {
        return refuse(key, "invalid type: " + std::string(kind_of(*value)) +
                               ", expected a string or null");
    }
    return std::optional<std::string>(value->get<std::string>());
}

Result<std::uint32_t> JsonArguments::index(std::string_view key) const {
    const json* value = find(key);
    if (value == nullptr) {
        return refuse(key, "missing required key " + std::string(key));
    }
    if (!is_whole_number_within(*value, 0xFFFFFFFFull)) {
        return refuse(key, "invalid value: " + value->dump() +
                               ", expected a whole number from 0 to 4294967295");
    }
    return static_cast<std::uint32_t>(value->get<std::uint64_t>());
}

Result<json> JsonArguments::session(std::string_view key) const {
    const json* value = find(key);
    if (value == nullptr) {
        return refuse(key, "missing required key " + std::string(key));
    }
    if (!is_stored_session_value(*value)) {
        return refuse(key, "invalid type: " + std::string(kind_of(*value)) +
                               ", expected a StoredSession");
    }
    return *value;
}

Result<CommandArgs> read_arguments(const CommandSpec& command, const ArgumentSource& source) {
    CommandArgs read;
    for (const ArgSpec& arg : command.args) {
        switch (arg.type) {
        case ArgType::text: {
            auto value = source.text(arg.key);
            if (!value) {
                return fail(value.error());
            }
            read.set(arg.key, std::move(value.value()));
            break;
        }
        case ArgType::optional_text: {
            auto value = source.optional_text(arg.key);
            if (!value) {
                return fail(value.error());
            }
            if (value.value()) {
                read.set(arg.key, std::move(*value.value()));
            }
            break;
        }
        case ArgType::index: {
            auto value = source.index(arg.key);
            if (!value) {
                return fail(value.error());
            }
            read.set(arg.key, value.value());
            break;
        }
        case ArgType::session: {
            auto value = source.session(arg.key);
            if (!value) {
                return fail(value.error());
            }
            read.set(arg.key, std::move(value.value()));
            break;
        }
        }
    }
    return read;
}

} // namespace mirvo::plugin
