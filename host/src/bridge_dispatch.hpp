// One message of the page's bridge, from its JSON text to the command's handler: the message is
// read, its token and the calling page decide whether it is local, the access list allows it or
// not, and the call goes to the application, a core group or the named plugin. Every refusal is
// answered through the responder. Main thread.
#pragma once

#include "app_core.hpp"

#include <string>
#include <string_view>

namespace velomar::host::detail {

struct BridgeSource {
    std::string window_label;
    bool embedded_page = false; // the window shows the embedded page's origin
};

void route_bridge_message(AppCore& core, std::string_view json_text, const BridgeSource& source,
                          const Responder& responder);

} // namespace velomar::host::detail
