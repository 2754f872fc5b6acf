// The setup of a plugin that speaks HTTP through libcurl.
#pragma once

#include "velomar/host/app.hpp"

namespace velomar::host {

// libcurl's global initialisation, once per plugin before its first transfer (libcurl counts
// the calls).
Result<void> set_up_curl(AppHandle app);

} // namespace velomar::host
