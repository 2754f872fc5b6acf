// The process plugin "process": `exit` (argument `code`, a 32-bit whole number) ends the
// application with that status; `restart` starts the application anew.
#pragma once

#include "velomar/host/app.hpp"

namespace velomar::host {

Plugin process_plugin();

} // namespace velomar::host
