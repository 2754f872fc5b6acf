// The WHATWG URL Standard's basic URL parser and serializer for absolute URLs (no base URL), so
// the shell compares opened URLs in the form a browser gives them.
//
// Scope: every scheme (special ones, file, and opaque or hierarchical others), user info, IPv4
// and IPv6 hosts, ports, dot segments and the standard's percent-encode sets. Special-scheme hosts
// must be ASCII after percent-decoding: internationalized domain names are refused rather than
// converted, since no callback URL uses one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velomar {

// The URL's serialization ("href"), or nullopt when the text is not a valid absolute URL.
std::optional<std::string> serialize_url(std::string_view text);

} // namespace velomar
