// The command set "mirvo-capture": names, argument keys and types in reading order, and where
// each command's work runs. Arguments are read here, before any work starts.
#pragma once

#include "plugin_result.hpp"

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace mirvo::plugin {

enum class ArgType {
    text,          // a JSON string, required
    optional_text, // a JSON string; absent and null both mean none
    index,         // a JSON integer from 0 to 4294967295
    session,       // a StoredSession: an object of four strings, or an array of four strings
};

// pool: the work runs on the runtime's pool for blocking work while the task waits without a
// thread; task: the work runs in the command's own task.
enum class WorkPlace { pool, task };

struct ArgSpec {
    std::string_view key;
    ArgType type;
};

struct CommandSpec {
    std::string_view name;
    std::span<const ArgSpec> args;
    WorkPlace place;
};

// All fourteen commands in table order.
std::span<const CommandSpec> command_table();

// Exact, case-sensitive match of the whole name; none for anything else.
const CommandSpec* find_command(std::string_view name);

class CommandArgs {
public:
    using Value = std::variant<std::monostate, std::string, std::uint32_t, nlohmann::json>;

    // Texts, absent optional texts as none.
    std::optional<std::string> optional_text(std::string_view key) const;
    std::string text(std::string_view key) const;
    std::uint32_t index(std::string_view key) const;
    const nlohmann::json& object(std::string_view key) const;

    void set(std::string_view key, Value value) { values_[std::string(key)] = std::move(value); }

private:
    std::map<std::string, Value, std::less<>> values_;
};

// Reads the arguments in table order; the first failing one is refused with a text naming it
// and the command. Keys the command does not read are ignored.
Result<CommandArgs> read_arguments(const CommandSpec& command, const nlohmann::json& args);

// Whether a value has the shape of a StoredSession argument.
bool is_stored_session_value(const nlohmann::json& value);

} // namespace mirvo::plugin
