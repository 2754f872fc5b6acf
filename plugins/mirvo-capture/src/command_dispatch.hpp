// Dispatch of one page call: the name is matched, the arguments read and the command's work
// bound (a pure step over the call), then the work runs where the command table says.
#pragma once

#include "child_process.hpp"
#include "command_table.hpp"
#include "engine_calls.hpp"
#include "plugin_result.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mirvo::plugin {

// A command's answer: its JSON text, or the failure text the page receives as the rejection.
using Answer = Result<std::string>;
using Responder = std::function<void(Answer)>;

// What a command may reach besides its arguments. Built per call from the host's handles.
struct CommandEnvironment {
    // The host's application data folder, or the host's text when it cannot name one.
    std::function<Result<std::filesystem::path>()> app_data_dir;
    const EngineCalls* engine = nullptr;
    std::shared_ptr<ProcessLauncher> launcher;
    std::string curl;
    std::string converter;
};

struct BoundCommand {
    WorkPlace place;
    std::function<Answer()> work;
};

// Binds the named command to its arguments. None: no such command (the host answers with its
// not-found error). A failure: the argument error; no work starts.
std::optional<Result<BoundCommand>> bind_command(std::string_view name, const ArgumentSource& args,
                                                 CommandEnvironment environment);

// Where work runs: the runtime's tasks and its pool for blocking work.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // Starts a task on the runtime; nothing waits for it.
    virtual void spawn_task(std::function<void()> task) = 0;
    // Runs `work` on the pool for blocking work and hands its answer to `done` without holding a
    // runtime thread meanwhile; work that ends abnormally is answered with the runtime's text.
    virtual void spawn_blocking(std::function<Answer()> work, Responder done) = 0;
};

struct PageCall {
    std::string command;
    std::shared_ptr<const ArgumentSource> args;
    CommandEnvironment environment;
    Responder respond;
};

// Whether the name is one of the command set's served commands (exact, case-sensitive).
bool handles_command(std::string_view name);

// The plugin's one hook: takes a call whose name is one of the command set's (answering it
// from a new task, always exactly once) and answers false at once for any other name.
bool capture_invoke_handler(PageCall call, std::shared_ptr<CommandRunner> runner);

} // namespace mirvo::plugin
