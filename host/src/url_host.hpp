// The URL Standard's host parser: IPv6 in brackets, opaque hosts of non-special URLs, and domains
// of special URLs (percent-decoded, lower-cased, ASCII only, IPv4 when they end in a number).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velomar::host::url_text {

// The serialized host, or nullopt for a host the standard refuses.
std::optional<std::string> parse_host(std::string_view input, bool special);

} // namespace velomar::host::url_text
