#include "command_dispatch.hpp"

#include "chunk_upload.hpp"
#include "local_audio.hpp"
#include "local_ref.hpp"
#include "recording_commands.hpp"
#include "session_storage.hpp"

#include <array>

namespace mirvo::plugin {
namespace {

constexpr const char* kNull = "null";

// The commands whose work this build holds; the others of the set are left to the host's
// not-found answer.
constexpr std::array<std::string_view, 13> kServed = {
    "start_listen",       "stop_listen",      "listen_status", "rotate_listen_chunk",
    "list_local_chunks",  "prepare_chunks",   "discard_local", "request_system_permissions",
    "upload_local_chunk", "read_local_audio", "store_session", "load_session",
    "clear_session"};

const CommandSpec* served_command(std::string_view name) {
    const CommandSpec* command = find_command(name);
    if (command == nullptr) {
        return nullptr;
    }
    for (const std::string_view served : kServed) {
        if (served == command->name) {
            return command;
        }
    }
    return nullptr;
}

Answer run_guarded(const std::function<Answer()>& work) {
    try {
        return work();
    } catch (const std::exception& e) {
        return fail(e.what());
    } catch (...) {
        return fail("The command ended abnormally.");
    }
}

Answer from_void(const Result<void>& done) {
    if (!done) {
        return fail(done.error());
    }
    return std::string(kNull);
}

std::function<Answer()> work_of(std::string_view name, const CommandArgs& args,
                                std::shared_ptr<CommandEnvironment> env) {
    const EngineCalls& engine = *env->engine;
    const auto listens = [env] {
        return listens_dir(env->app_data_dir());
    };
    if (name == "start_listen") {
        return [&engine, listens, ref = args.optional_text("localRef")] {
            return start_listen(engine, listens(), ref);
        };
    }
    if (name == "stop_listen") {
        return [&engine] {
            return stop_listen(engine);
        };
    }
    if (name == "listen_status") {
        return [&engine] {
            return listen_status(engine);
        };
    }
    if (name == "rotate_listen_chunk") {
        return [&engine] {
            return rotate_listen_chunk(engine);
        };
    }
    if (name == "list_local_chunks") {
        return [&engine, listens, ref = args.text("localRef")] {
            return list_local_chunks(engine, listens(), ref);
        };
    }
    if (name == "prepare_chunks") {
        return [&engine, listens, ref = args.text("localRef")] {
            return prepare_chunks(engine, listens(), ref);
        };
    }
    if (name == "discard_local") {
        return [&engine, listens, ref = args.text("localRef")] {
            return discard_local(engine, listens(), ref);
        };
    }
    if (name == "request_system_permissions") {
        return [&engine] {
            return request_system_permissions(engine);
        };
    }
    if (name == "upload_local_chunk") {
        UploadRequest request{args.text("localRef"), args.index("index"), args.text("url"),
                              args.text("contentType")};
        return [env, listens, request] {
            return from_void(upload_chunk_with_curl(listens(), request, *env->launcher, env->curl));
        };
    }
    if (name == "read_local_audio") {
        return [env, listens, ref = args.text("localRef")]() -> Answer {
            const auto audio = read_audio_blocking(listens(), ref, env->converter, *env->launcher);
            if (!audio) {
                return fail(audio.error());
            }
            return write_local_audio(audio.value());
        };
    }
    const AppDataDirLookup app_data = [env] {
        auto dir = env->app_data_dir();
        return dir ? AppDataDir{dir.value(), {}} : AppDataDir{std::nullopt, dir.error()};
    };
    if (name == "store_session") {
        auto session = stored_session_from_json(args.object("session"));
        return [app_data, session = std::move(session)]() -> Answer {
            if (!session) {
                return fail("invalid session");
            }
            if (auto failed = store_session(app_data, *session)) {
                return fail(std::move(*failed));
            }
            return std::string(kNull);
        };
    }
    if (name == "load_session") {
        return [app_data]() -> Answer {
            const auto session = load_session(app_data);
            return session ? write_stored_session(*session) : std::string(kNull);
        };
    }
    if (name == "clear_session") {
        return [app_data]() -> Answer {
            if (auto failed = clear_session(app_data)) {
                return fail(std::move(*failed));
            }
            return std::string(kNull);
        };
    }
    return nullptr;
}

} // namespace

std::optional<Result<BoundCommand>> bind_command(std::string_view name, const ArgumentSource& args,
                                                 CommandEnvironment environment) {
    const CommandSpec* command = served_command(name);
    if (command == nullptr) {
        return std::nullopt;
    }
    const auto env = std::make_shared<CommandEnvironment>(std::move(environment));
    const auto read = read_arguments(*command, args);
    if (!read) {
        return Result<BoundCommand>(fail(read.error()));
    }
    return Result<BoundCommand>(
        BoundCommand{command->place, work_of(command->name, read.value(), env)});
}

bool handles_command(std::string_view name) {
    return served_command(name) != nullptr;
}

bool capture_invoke_handler(PageCall call, std::shared_ptr<CommandRunner> runner) {
    if (served_command(call.command) == nullptr) {
        return false;
    }
    CommandRunner& spawner = *runner;
    spawner.spawn_task([call = std::move(call), runner = std::move(runner)]() mutable {
        auto bound = bind_command(call.command, *call.args, std::move(call.environment));
        if (!bound) {
            call.respond(fail("command " + call.command + " not found"));
            return;
        }
        if (!bound->ok()) {
            call.respond(fail(bound->error()));
            return;
        }
        BoundCommand& command = bound->value();
        if (command.place == WorkPlace::pool) {
            runner->spawn_blocking(std::move(command.work), std::move(call.respond));
            return;
        }
        call.respond(run_guarded(command.work));
    });
    return true;
}

} // namespace mirvo::plugin
