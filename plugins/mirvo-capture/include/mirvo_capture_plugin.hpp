// What the shell calls of the recording plugin: its registration, and the hand-over of a sign-in
// callback URL to the login that waits for it.
#pragma once

#include <string>
#include <velomar/host/app.hpp>

namespace mirvo::plugin {

// The plugin "mirvo-capture": no state and no events. Its setup hands the capture engine the way
// to the main thread; its command hook takes the calls named in its command table and starts each
// as a runtime task.
velomar::host::Plugin capture_plugin();

// Hands an accepted callback URL to the login that waits now, if any; main thread.
void deliver_sign_in_callback(const std::string& url);

} // namespace mirvo::plugin
