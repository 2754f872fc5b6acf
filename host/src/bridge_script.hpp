// The script injected at document start of the embedded page: window.__VELOMAR_HOST__.
#pragma once

#include <string>
#include <string_view>

namespace velomar::host {

// Name of the script-message handler the bridge posts to.
inline constexpr const char* kBridgeHandlerName = "velomar";

// `token` is the per-process secret that marks messages of the embedded page's own bridge; frames
// of another origin cannot read it.
std::string bridge_script(std::string_view token);

} // namespace velomar::host
