/*
 * Holds the fourteen rows of the capture command set and the argument reading they share.
 * read_arguments fills CommandArgs in row order before any work runs, so the accessors see values
 * of the types the row declared. Each work function unpacks those values and forwards them, with
 * the environment's engine table, listens folder, launcher or session store, to the recording,
 * upload, audio or session routines. Most rows answer through as_it_is; login alone has its own
 * answer step.
 */
#include "command_table.hpp"

#include "chunk_upload.hpp"
#include "local_audio.hpp"
#include "local_ref.hpp"
#include "recording_commands.hpp"
#include "session_storage.hpp"

#include <array>
#include <velomar/host/args.hpp>

namespace mirvo::plugin {
namespace {

using json = nlohmann::json;
namespace host = velomar::host;

// The JSON text null, answered by commands that succeed with nothing to report.
constexpr const char* kNull = "null";

// The host's folder lookup is made anew on every call, and its result, failure included, is handed
// to listens_dir.
Listens listens_of(const CommandEnvironment& env) {
    return listens_dir(env.app_data_dir());
}

// Captures env by reference, so the lookup must not outlive the call's environment; success gives
// the folder with empty text, failure gives no folder with the host's text.
AppDataDirLookup app_data_of(const CommandEnvironment& env) {
    return [&env] {
        auto dir = env.app_data_dir();
        return dir ? AppDataDir{dir.value(), {}} : AppDataDir{std::nullopt, dir.error()};
    };
}

// nullopt is the answer null; otherwise the failure text.
Answer null_or_failure(std::optional<std::string> failed) {
    if (failed) {
        return fail(std::move(*failed));
    }
    return std::string(kNull);
}

Answer start_listen_work(const CommandArgs& args, const CommandEnvironment& env) {
    return start_listen(*env.engine, listens_of(env), args.optional_text("localRef"));
}

Answer stop_listen_work(const CommandArgs&, const CommandEnvironment& env) {
    return stop_listen(*env.engine);
}

Answer listen_status_work(const CommandArgs&, const CommandEnvironment& env) {
    return listen_status(*env.engine);
}

Answer rotate_listen_chunk_work(const CommandArgs&, const CommandEnvironment& env) {
    return rotate_listen_chunk(*env.engine);
}

Answer list_local_chunks_work(const CommandArgs& args, const CommandEnvironment& env) {
    return list_local_chunks(*env.engine, listens_of(env), args.text("localRef"));
}

Answer prepare_chunks_work(const CommandArgs& args, const CommandEnvironment& env) {
    return prepare_chunks(*env.engine, listens_of(env), args.text("localRef"));
}

Answer discard_local_work(const CommandArgs& args, const CommandEnvironment& env) {
    return discard_local(*env.engine, listens_of(env), args.text("localRef"));
}

Answer request_system_permissions_work(const CommandArgs&, const CommandEnvironment& env) {
    return request_system_permissions(*env.engine);
}

// The row reads all four keys before this runs, so text and index return the values read rather
// than their empty or zero defaults.
Answer upload_local_chunk_work(const CommandArgs& args, const CommandEnvironment& env) {
    const UploadRequest request{args.text("localRef"), args.index("index"), args.text("url"),
                                args.text("contentType")};
    const auto uploaded = upload_chunk_with_curl(listens_of(env), request, *env.launcher, env.curl);
    if (!uploaded) {
        return fail(uploaded.error());
    }
    return std::string(kNull);
}

Answer read_local_audio_work(const CommandArgs& args, const CommandEnvironment& env) {
    const auto audio =
        read_audio_blocking(listens_of(env), args.text("localRef"), env.converter, *env.launcher);
    if (!audio) {
        return fail(audio.error());
    }
    return write_local_audio(audio.value());
}

// The callback prefixes are fixed in the shell: `callbackScheme` is read for the check only.
Answer login_work(const CommandArgs& args, const CommandEnvironment& env) {
    // Blocks until the sign-in callback arrives or the wait fails, which is why the row runs on
    // the pool.
    SignInOutcome outcome = await_sign_in_callback(args.text("authorizeUrl"), env.sign_in);
    if (!outcome.ok) {
        return fail(std::move(outcome.text));
    }
    return json(outcome.text).dump(-1, ' ', true, json::error_handler_t::replace);
}

// A received callback brings the main window to the front before the page hears of it.
Answer login_answer(Answer done, const CommandEnvironment& env) {
    // Only a successful wait raises the window; a failure passes through untouched.
    if (done && env.raise_main_window) {
        env.raise_main_window();
    }
    return done;
}

Answer store_session_work(const CommandArgs& args, const CommandEnvironment& env) {
    // read_argument already ran this conversion on the same value; here it is repeated to obtain
    // the typed session.
    const auto session = stored_session_from_json(args.object("session"));
    if (!session) {
        return fail("invalid session");
    }
    return null_or_failure(store_session(app_data_of(env), *session));
}

Answer load_session_work(const CommandArgs&, const CommandEnvironment& env) {
    const auto session = load_session(app_data_of(env));
    // No stored session answers null rather than a failure.
    return session ? write_stored_session(*session) : std::string(kNull);
}

Answer clear_session_work(const CommandArgs&, const CommandEnvironment& env) {
    return null_or_failure(clear_session(app_data_of(env)));
}

Answer as_it_is(Answer done, const CommandEnvironment&) {
    return done;
}

// Argument lists shared by rows; the rows' spans point into these static arrays, which live for
// the whole program.
constexpr std::array<ArgSpec, 1> kOptionalRef = {{{"localRef", ArgType::optional_text}}};
constexpr std::array<ArgSpec, 1> kRef = {{{"localRef", ArgType::text}}};
constexpr std::array<ArgSpec, 4> kUpload = {{{"localRef", ArgType::text},
                                             {"index", ArgType::index},
                                             {"url", ArgType::text},
                                             {"contentType", ArgType::text}}};
constexpr std::array<ArgSpec, 2> kLogin = {
    {{"authorizeUrl", ArgType::text}, {"callbackScheme", ArgType::text}}};
constexpr std::array<ArgSpec, 1> kSession = {{{"session", ArgType::session}}};
// An empty list: rows with it read nothing from the page's argument object.
constexpr std::span<const ArgSpec> kNone{};

// Row order is the search order of find_command and the order command_table reports; only the
// first row with a given name can ever be found.
constexpr std::array<CommandSpec, 14> kCommands = {{
    {"start_listen", kOptionalRef, WorkPlace::pool, start_listen_work, as_it_is},
    {"stop_listen", kNone, WorkPlace::pool, stop_listen_work, as_it_is},
    {"listen_status", kNone, WorkPlace::task, listen_status_work, as_it_is},
    {"rotate_listen_chunk", kNone, WorkPlace::pool, rotate_listen_chunk_work, as_it_is},
    {"list_local_chunks", kRef, WorkPlace::pool, list_local_chunks_work, as_it_is},
    {"prepare_chunks", kRef, WorkPlace::pool, prepare_chunks_work, as_it_is},
    {"discard_local", kRef, WorkPlace::task, discard_local_work, as_it_is},
    {"request_system_permissions", kNone, WorkPlace::task, request_system_permissions_work,
     as_it_is},
    {"upload_local_chunk", kUpload, WorkPlace::pool, upload_local_chunk_work, as_it_is},
    {"read_local_audio", kRef, WorkPlace::pool, read_local_audio_work, as_it_is},
    // The wait runs on the pool; the window steps after it run in the task.
    {"login", kLogin, WorkPlace::pool, login_work, login_answer},
    {"store_session", kSession, WorkPlace::task, store_session_work, as_it_is},
    {"load_session", kNone, WorkPlace::task, load_session_work, as_it_is},
    {"clear_session", kNone, WorkPlace::task, clear_session_work, as_it_is},
}};

// One argument by its type, with the host's checks and texts.
Result<CommandArgs::Value> read_argument(const ArgSpec& arg, const json& args,
                                         std::string_view command) {
    // Each branch stores the host reader's value as the variant alternative its accessor expects:
    // string for text, monostate or string for optional_text, uint32 for index, json for session.
    switch (arg.type) {
    case ArgType::text: {
        auto value = host::arg_text(args, command, arg.key);
        return value ? Result<CommandArgs::Value>(std::move(value.value()))
                     : Result<CommandArgs::Value>(fail(value.error()));
    }
    case ArgType::optional_text: {
        auto value = host::arg_optional_text(args, command, arg.key);
        if (!value) {
            return fail(value.error());
        }
        // Absent or null becomes monostate, which optional_text later reads as none.
        return value.value() ? CommandArgs::Value(std::move(*value.value()))
                             : CommandArgs::Value(std::monostate{});
    }
    case ArgType::index: {
        auto value = host::arg_u32(args, command, arg.key);
        return value ? Result<CommandArgs::Value>(value.value())
                     : Result<CommandArgs::Value>(fail(value.error()));
    }
    case ArgType::session: {
        auto value = host::arg_value(args, command, arg.key);
        if (!value) {
            return fail(value.error());
        }
        // Checking the shape here makes a malformed session fail during argument reading, with the
        // host's argument error text, before any work starts.
        if (!stored_session_from_json(value.value())) {
            return host::arg_error(command, arg.key, "invalid value, expected a StoredSession");
        }
        return CommandArgs::Value(std::move(value.value()));
    }
    }
    return fail("unknown argument type");
}

} // namespace

std::span<const CommandSpec> command_table() {
    return kCommands;
}

const CommandSpec* find_command(std::string_view name) {
    for (const CommandSpec& command : kCommands) {
        // The size test first gives the same result as plain equality.
        if (command.name.size() == name.size() && command.name == name) {
            return &command;
        }
    }
    return nullptr;
}

std::optional<std::string> CommandArgs::optional_text(std::string_view key) const {
    const auto it = values_.find(key);
    // A missing key, or one holding another alternative such as monostate for an absent optional,
    // reads as none.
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
    // A missing or non-index value reads as 0, the same as a real index 0, so callers rely on the
    // row declaring the key.
    if (it == values_.end() || !std::holds_alternative<std::uint32_t>(it->second)) {
        return 0;
    }
    return std::get<std::uint32_t>(it->second);
}

const json& CommandArgs::object(std::string_view key) const {
    // A static null value returned by reference for missing keys, so the reference stays valid
    // after the call.
    static const json kNothing;
    const auto it = values_.find(key);
    if (it == values_.end() || !std::holds_alternative<json>(it->second)) {
        return kNothing;
    }
    return std::get<json>(it->second);
}

Result<CommandArgs> read_arguments(const CommandSpec& command, const json& args) {
    CommandArgs read;
    // Stops at the first failing argument; later keys are not read and their errors are never
    // reported.
    for (const ArgSpec& arg : command.args) {
        auto value = read_argument(arg, args, command.name);
        if (!value) {
            return fail(value.error());
        }
        // set overwrites, so a key listed twice in a row keeps the last value read.
        read.set(arg.key, std::move(value.value()));
    }
    return read;
}

} // namespace mirvo::plugin
