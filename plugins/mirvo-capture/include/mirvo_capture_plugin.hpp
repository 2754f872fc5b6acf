// The recording plugin as the desktop host registers it.
#pragma once

#include <velomar/host/app.hpp>

namespace mirvo::plugin {

// The plugin "mirvo-capture": no setup, no state, no events; its only hook is the command
// dispatcher, which takes the calls named in its command set and starts each as a runtime task.
velomar::host::Plugin capture_plugin();

} // namespace mirvo::plugin
