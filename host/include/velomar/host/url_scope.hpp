// URL-scope matching for the access list, over the host's one URL parser (url.hpp). Scopes are
// checked on parsed URL components, never on the raw text: "http://localhost:1@evil.example/" has
// the host "evil.example" and is not localhost.
#pragma once

#include "velomar/host/url.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace velomar::host {

// A pattern such as "http://localhost:*/*", "https://app.example.com/*" or "mailto:*". "*" stands
// for any run of characters within the component it appears in (scheme, host, port, path+query);
// a pattern without a port admits only the scheme's default port.
bool url_matches_pattern(const Url& url, std::string_view pattern);

// Allowed when at least one allowed pattern matches and no denied pattern matches.
bool url_in_scope(const Url& url, const std::vector<std::string>& allowed,
                  const std::vector<std::string>& denied);

} // namespace velomar::host
