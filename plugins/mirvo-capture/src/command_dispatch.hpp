// Dispatch of one page call: the name is matched against the command table, and a new task reads
// the row's arguments, runs its work where the row says and answers through the row's answer step.
#pragma once

#include "command_table.hpp"

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace mirvo::plugin {

using Responder = std::function<void(Answer)>;

// Where work runs: the runtime's tasks and its pool for blocking work.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // Starts a task on the runtime; nothing waits for it.
    virtual void spawn_task(std::function<void()> task) = 0;
    // Runs `work` on the pool for blocking work and hands its answer to `done` in a task, without
    // holding a runtime thread meanwhile; work that ends abnormally is answered with the
    // runtime's text.
    virtual void spawn_blocking(std::function<Answer()> work, Responder done) = 0;
};

struct PageCall {
    std::string command;
    nlohmann::json args; // the page's argument object
    CommandEnvironment environment;
    Responder respond;
};

// Whether the name is one of the command set's (exact, case-sensitive).
bool handles_command(std::string_view name);

// The plugin's one hook: takes a call whose name is one of the command set's (answering it
// from a new task, always exactly once) and answers false at once for any other name, which the
// host then answers with its not-found error.
bool capture_invoke_handler(PageCall call, std::shared_ptr<CommandRunner> runner);

} // namespace mirvo::plugin
