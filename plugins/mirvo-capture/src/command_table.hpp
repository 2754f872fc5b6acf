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

// Reads one argument of one call by its key. A failure is the argument error text, which names
// the argument and the command. The product reads through the host's own argument readers.
class ArgumentSource {
public:
    virtual ~ArgumentSource() = default;
    virtual Result<std::string> text(std::string_view key) const = 0;
    virtual Result<std::optional<std::string>> optional_text(std::string_view key) const = 0;
    virtual Result<std::uint32_t> index(std::string_view key) const = 0;
    // A StoredSession value: an object holding the four strings, or an array of four strings.
    virtual Result<nlohmann::json> session(std::string_view key) const = 0;
};

// The same checks over a JSON argument object, with texts of the same form as the host's.
class JsonArguments final : public ArgumentSource {
public:
    JsonArguments(std::string command, nlohmann::json args)
        : command_(std::move(command)), args_(std::move(args)) {}
    Result<std::string> text(std::string_view key) const override;
    Result<std::optional<std::string>> optional_text(std::string_view key) const override;
    Result<std::uint32_t> index(std::string_view key) const override;
    Result<nlohmann::json> session(std::string_view key) const override;

private:
    const nlohmann::json* find(std::string_view key) const;
    Failure refuse(std::string_view key, std::string reason) const;

    std::string command_;
    nlohmann::json args_;
};

// Reads the command's arguments in table order; the first failing one ends the reading. Keys
// the command does not read are never looked at.
Result<CommandArgs> read_arguments(const CommandSpec& command, const ArgumentSource& source);

// Whether a value has the shape of a StoredSession argument.
bool is_stored_session_value(const nlohmann::json& value);

// The argument error text: "invalid args `<key>` for command `<command>`: <reason>".
std::string argument_error_text(std::string_view command, std::string_view key,
                                std::string_view reason);

} // namespace mirvo::plugin
