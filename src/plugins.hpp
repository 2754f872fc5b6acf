// The plugins the application registers with the host, in registration order. A new plugin is one
// line in registered_plugins(): its position is its place in the run order (its setup and run
// events come in this order), and its name is the "plugin:<name>|" of the page's calls and of
// its permission sets in config/permissions/.
#pragma once

#include "velomar/host/app.hpp"

#include <vector>

namespace velomar {

std::vector<host::Plugin> registered_plugins();

} // namespace velomar
