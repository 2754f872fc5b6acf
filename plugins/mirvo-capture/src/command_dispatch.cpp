/*
 * Dispatches one page call: the name picks a row of the command table, and a new runtime task
 * reads that row's arguments, runs its work inline or on the blocking pool, and sends the result
 * through the row's answer step to the page.
 */
#include "command_dispatch.hpp"

namespace mirvo::plugin {
namespace {

// Catches any exception from work run inline, so a task-place command still answers, with the
// exception's text or a fixed one.
Answer run_guarded(const std::function<Answer()>& work) {
    try {
        return work();
    } catch (const std::exception& e) {
        return fail(e.what());
    } catch (...) {
        return fail("The command ended abnormally.");
    }
}

// The command's task: arguments, work, answer.
void run_command(const CommandSpec& command, PageCall call, CommandRunner& runner) {
    auto args = read_arguments(command, call.args);
    if (!args) {
        call.respond(fail(args.error()));
        return;
    }
    // Shared by the work and answer closures, so the environment lives until the later of the two
    // ends; `command` refers into the static table.
    const auto env = std::make_shared<const CommandEnvironment>(std::move(call.environment));
    std::function<Answer()> work = [&command, env, args = std::move(args.value())] {
        return command.work(args, *env);
    };
    Responder answer = [&command, env, respond = std::move(call.respond)](Answer done) {
        respond(command.answer(std::move(done), *env));
    };
    if (command.place == WorkPlace::pool) {
        runner.spawn_blocking(std::move(work), std::move(answer));
        return;
    }
    answer(run_guarded(work));
}

} // namespace

bool handles_command(std::string_view name) {
    return find_command(name) != nullptr;
}

bool capture_invoke_handler(PageCall call, std::shared_ptr<CommandRunner> runner) {
    const CommandSpec* command = find_command(call.command);
    if (command == nullptr) {
        return false;
    }
    CommandRunner& spawner = *runner;
    spawner.spawn_task([command, call = std::move(call), runner = std::move(runner)]() mutable {
        run_command(*command, std::move(call), *runner);
    });
    return true;
}

} // namespace mirvo::plugin
