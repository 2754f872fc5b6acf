// The bridge between the host's calls and the plugin's dispatch: its runtime, its application
// data folder, its main window and its responder.
#include "../chunk_upload.hpp"
#include "../command_dispatch.hpp"
#include "../local_audio.hpp"
#include "host_bridge.hpp"
#include "mirvo/main_thread_hook.hpp"
#include "mirvo_capture_plugin.hpp"
#include "velomar/host/main_thread.hpp"

namespace mirvo::plugin {
namespace {

namespace host = velomar::host;

CommandEnvironment environment_of(const host::AppHandle& app) {
    CommandEnvironment env;
    env.app_data_dir = [app]() -> Result<std::filesystem::path> {
        return app.app_data_dir();
    };
    env.engine = &capture_engine_calls();
    env.launcher = std::make_shared<SpawnLauncher>();
    env.curl = kCurlPath;
    env.converter = bundled_converter_path().native();
    env.raise_main_window = [app] {
        if (auto window = app.main_window()) {
            // Each request is tried even when the one before failed.
            (void)window->unminimize();
            (void)window->show();
            (void)window->set_focus();
        }
    };
    return env;
}

bool on_command(host::CommandCall& call) {
    // Only the name is looked at before the task: anything else is the host's not-found.
    if (!handles_command(call.command)) {
        return false;
    }
    const host::Responder responder = call.responder;
    PageCall page{call.command, call.args, environment_of(call.app), [responder](Answer answer) {
                      if (!answer) {
                          responder.reject(answer.error());
                          return;
                      }
                      // The records keep their fixed key order on the way to the page.
                      responder.resolve_json_text(std::move(answer.value()));
                  }};
    return capture_invoke_handler(std::move(page),
                                  std::make_shared<RuntimeRunner>(call.app.runtime()));
}

} // namespace

velomar::host::Plugin capture_plugin() {
    velomar::host::Plugin plugin;
    plugin.name = "mirvo-capture";
    plugin.on_command = on_command;
    // The engine's recording state lives on the application's main thread. Its hook must never run
    // the work inline, which the host's post_to_main_thread may do while no loop holds the context.
    plugin.setup = [](host::AppHandle) -> host::Result<void> {
        setMainThreadHook({host::queue_on_main_thread, host::on_main_thread});
        return {};
    };
    return plugin;
}

} // namespace mirvo::plugin
