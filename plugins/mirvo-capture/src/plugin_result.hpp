// Value-or-error result of the plugin's routines: the host's own, since only a text crosses the
// command boundary.
#pragma once

#include "velomar/host/result.hpp"

namespace mirvo::plugin {

using Failure = velomar::host::Error;
template <class T> using Result = velomar::host::Result<T>;
using velomar::host::fail;

} // namespace mirvo::plugin
