// URL parsing and URL-scope matching for the access list. Scopes are checked on parsed URL
// components, never on the raw text: "http://localhost:1@evil.example/" has the host
// "evil.example" and is not localhost.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velomar::host {

// A parsed absolute URL (WHATWG-style for the special schemes http, https, ws, wss, file; an
// opaque path for others such as mailto: and tel:). Scheme and host are lower-case; the port is
// empty when it is the scheme's default.
struct Url {
    std::string scheme;
    std::string username, password;
    std::string host;     // empty for opaque URLs
    std::string port;     // digits, no default port
    std::string path;     // starts with "/" for hierarchical URLs; the opaque text otherwise
    std::string query;    // without "?"
    std::string fragment; // without "#"
    bool opaque = false;

    // The serialization: scheme://[user[:pass]@]host[:port]path[?query][#fragment]
    std::string href() const;
    // scheme://host[:port] for hierarchical URLs.
    std::string origin() const;
};

// The special schemes of the URL Standard (http, https, ws, wss, ftp, file) and their default
// ports ("80", "443", "21"; empty for the others).
bool is_special_scheme(std::string_view scheme);
std::string_view default_port_of(std::string_view scheme);

// nullopt for text that is not an absolute URL (no scheme, bad port, bad host, spaces...).
std::optional<Url> parse_url(std::string_view text);

// A pattern such as "http://localhost:*/*", "https://app.example.com/*" or "mailto:*". "*" stands
// for any run of characters within the component it appears in (scheme, host, port, path+query);
// a pattern without a port admits only the scheme's default port.
bool url_matches_pattern(const Url& url, std::string_view pattern);

// Allowed when at least one allowed pattern matches and no denied pattern matches.
bool url_in_scope(const Url& url, const std::vector<std::string>& allowed,
                  const std::vector<std::string>& denied);

} // namespace velomar::host
