// The bridge between the host's calls and the plugin's dispatch: the host's argument readers,
// its runtime, its application data folder and its responder.
#include "../chunk_upload.hpp"
#include "../command_dispatch.hpp"
#include "../local_audio.hpp"
#include "mirvo_capture_plugin.hpp"

#include <velomar/host/args.hpp>
#include <velomar/host/runtime.hpp>

namespace mirvo::plugin {
namespace {

namespace host = velomar::host;

template <class T> Result<T> from_host(host::Result<T> result) {
    if (!result) {
        return fail(result.error());
    }
    return std::move(result.value());
}

class HostArguments final : public ArgumentSource {
public:
    explicit HostArguments(host::CommandCall call) : call_(std::move(call)) {}

    Result<std::string> text(std::string_view key) const override {
        return from_host(host::arg_text(call_, key));
    }
    Result<std::optional<std::string>> optional_text(std::string_view key) const override {
        return from_host(host::arg_optional_text(call_, key));
    }
    Result<std::uint32_t> index(std::string_view key) const override {
        return from_host(host::arg_u32(call_, key));
    }
    Result<nlohmann::json> session(std::string_view key) const override {
        auto value = from_host(host::arg_value(call_, key));
        if (!value) {
            return value;
        }
        if (!is_stored_session_value(value.value())) {
            return fail(
                argument_error_text(call_.command, key, "invalid type, expected a StoredSession"));
        }
        return value;
    }

private:
    host::CommandCall call_;
};

class RuntimeRunner final : public CommandRunner {
public:
    explicit RuntimeRunner(host::Runtime& runtime) : runtime_(runtime) {}

    void spawn_task(std::function<void()> task) override { runtime_.spawn(std::move(task)); }
    void spawn_blocking(std::function<Answer()> work, Responder done) override {
        // An exception out of the work is answered with the runtime's own text.
        runtime_.run_blocking<std::string>(
            [work = std::move(work)]() -> host::Result<std::string> {
                Answer answer = work();
                if (!answer) {
                    return host::fail(answer.error());
                }
                return std::move(answer.value());
            },
            [done = std::move(done)](host::Result<std::string> result) {
                if (!result) {
                    done(fail(result.error()));
                    return;
                }
                done(std::move(result.value()));
            });
    }

private:
    host::Runtime& runtime_;
};

CommandEnvironment environment_of(const host::AppHandle& app) {
    CommandEnvironment env;
    env.app_data_dir = [app]() -> Result<std::filesystem::path> {
        return from_host(app.app_data_dir());
    };
    env.engine = &capture_engine_calls();
    env.launcher = std::make_shared<SpawnLauncher>();
    env.curl = kCurlPath;
    env.converter = bundled_converter_path().native();
    return env;
}

bool on_command(host::CommandCall& call) {
    const host::Responder responder = call.responder;
    PageCall page{call.command, std::make_shared<HostArguments>(call), environment_of(call.app),
                  [responder](Answer answer) {
                      if (!answer) {
                          responder.reject(answer.error());
                          return;
                      }
                      host::Json value = host::Json::parse(answer.value(), nullptr, false);
                      if (value.is_discarded()) {
                          responder.reject("The command's answer is not JSON.");
                          return;
                      }
                      responder.resolve(std::move(value));
                  }};
    return capture_invoke_handler(std::move(page),
                                  std::make_shared<RuntimeRunner>(call.app.runtime()));
}

} // namespace

velomar::host::Plugin capture_plugin() {
    velomar::host::Plugin plugin;
    plugin.name = "mirvo-capture";
    plugin.on_command = on_command;
    return plugin;
}

} // namespace mirvo::plugin
