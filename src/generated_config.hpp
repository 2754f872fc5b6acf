// The configuration written at build time from config/ (gen_config).
#pragma once

#include "velomar/host/context.hpp"

namespace velomar::generated {

namespace host = velomar::host;

host::Context config();

} // namespace velomar::generated
