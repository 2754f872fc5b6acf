// The command set "mirvo-capture", one row per command: its name, the arguments it reads (keys
// and types in reading order), its work and where that runs, and the step that makes the answer.
// The dispatcher (command_dispatch.hpp) only walks a row.
#pragma once

#include "child_process.hpp"
#include "engine_calls.hpp"
#include "mirvo/plugin/sign_in.hpp"
#include "plugin_result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace mirvo::plugin {

// A command's answer: its JSON text, or the failure text the page receives as the rejection.
using Answer = Result<std::string>;

// What a command may reach besides its arguments. Built per call from the host's handles.
struct CommandEnvironment {
    // The host's application data folder, or the host's text when it cannot name one.
    std::function<Result<std::filesystem::path>()> app_data_dir;
    const EngineCalls* engine = nullptr;
    std::shared_ptr<ProcessLauncher> launcher;
    std::string curl;
    std::string converter;
    SignInEnvironment sign_in;
    // Brings the main window to the front, if there is one; called from the command's task.
    std::function<void()> raise_main_window;
};

enum class ArgType {
    text,          // a JSON string, required
    optional_text, // a JSON string; absent and null both mean none
    index,         // a JSON whole number from 0 to 4294967295
    session,       // a StoredSession: an object of four strings, or an array of four strings
};

// pool: the work runs on the runtime's pool for blocking work while the task waits without a
// thread; task: the work runs in the command's own task.
enum class WorkPlace { pool, task };

struct ArgSpec {
    std::string_view key;
    ArgType type;
};

// The arguments of one call, read and checked before any work starts.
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

struct CommandSpec {
    std::string_view name;
    std::span<const ArgSpec> args;
    WorkPlace place;
    Answer (*work)(const CommandArgs& args, const CommandEnvironment& env);
    // Runs in the command's task on the work's result; most rows pass it on as it is.
    Answer (*answer)(Answer done, const CommandEnvironment& env);
};

// All fourteen commands in table order.
std::span<const CommandSpec> command_table();

// Exact, case-sensitive match of the whole name; none for anything else.
const CommandSpec* find_command(std::string_view name);

// Reads the command's arguments from the page's JSON argument object in table order with the
// host's argument readers (and their error texts); the first failing one ends the reading. Keys
// the command does not read are never looked at.
Result<CommandArgs> read_arguments(const CommandSpec& command, const nlohmann::json& args);

} // namespace mirvo::plugin
