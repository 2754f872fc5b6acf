// The application's context record, built once at start-up from the generated tables.
#pragma once

#include "velomar/host/context.hpp"

namespace velomar {

host::Context generate_context();

// Body of the thread that run() starts with an 8 MiB stack to build the context.
host::Context context_thread_body();

} // namespace velomar
