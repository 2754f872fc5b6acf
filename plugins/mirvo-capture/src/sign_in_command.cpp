// The page's `login` command over the host: the wait runs on the pool for blocking work, and a
// received callback brings the main window to the front before it is answered.
#include "mirvo/plugin/sign_in.hpp"
#include "velomar/host/app.hpp"
#include "velomar/host/args.hpp"

namespace mirvo::plugin {

void login_command(velomar::host::CommandCall& call) {
    namespace host = velomar::host;
    auto authorize_url = host::arg_text(call, "authorizeUrl");
    if (!authorize_url) {
        (void)call.responder.reject(authorize_url.error());
        return;
    }
    // Read for the argument check only: the callback prefixes are fixed in the shell.
    auto callback_scheme = host::arg_text(call, "callbackScheme");
    if (!callback_scheme) {
        (void)call.responder.reject(callback_scheme.error());
        return;
    }
    host::AppHandle app = call.app;
    host::Responder responder = call.responder;
    app.runtime().run_blocking<std::string>(
        [url = std::move(authorize_url.value())]() -> host::Result<std::string> {
            SignInOutcome outcome = await_sign_in_callback(url);
            if (!outcome.ok) {
                return host::fail(std::move(outcome.text));
            }
            return std::move(outcome.text);
        },
        [app, responder](host::Result<std::string> result) {
            if (!result) {
                (void)responder.reject(result.error());
                return;
            }
            if (auto window = app.main_window()) {
                // Each request is tried even when the one before failed.
                (void)window->unminimize();
                (void)window->show();
                (void)window->set_focus();
            }
            (void)responder.resolve(result.value());
        });
}

} // namespace mirvo::plugin
