// The host's own command groups offered to the page: event (listen, unlisten, emit, emit_to),
// app (name, version, identifier) and resources (close). Main thread only.
#pragma once

#include "page_events.hpp"
#include "velomar/host/app.hpp"

#include <string_view>

namespace velomar::host {

bool is_core_group(std::string_view group);

// Answers the call when the group offers the command; false leaves it unanswered.
bool handle_core_command(std::string_view group, CommandCall& call, PageListeners& listeners);

} // namespace velomar::host
