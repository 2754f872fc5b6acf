// The capture engine's Keychain item of the session, through its C functions with fresh buffers
// for each call. The engine's failure texts are not kept: the session policy drops them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirvo::plugin {

// Whether the engine stored the text (false as well for a text holding a NUL).
bool keychain_store(std::string_view text);

// The item's text as read back through the 8,192-byte buffer (at most 8,191 bytes arrive);
// nothing when the engine fails.
std::optional<std::string> keychain_load();

// Whether the engine removed the item (or there was none).
bool keychain_clear();

} // namespace mirvo::plugin
