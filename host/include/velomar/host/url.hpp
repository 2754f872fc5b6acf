// The host's one URL parser: the WHATWG URL Standard's basic parser for absolute URLs (no base
// URL) and its serializer. The HTTP client's scope, the URL opener, the navigation policy, the
// page scheme and the shell's callback URLs all read URLs through it, so they cannot disagree on
// the same text.
//
// Scope: every scheme (special ones, file, and opaque or hierarchical others), user info, IPv4
// and IPv6 hosts, ports, dot segments and the standard's percent-encode sets. Special-scheme hosts
// must be ASCII after percent-decoding: internationalized domain names are refused rather than
// converted, since no URL of this application uses one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velomar::host {

// A parsed absolute URL. Scheme and special hosts are lower-case; the port is empty when it is
// the scheme's default or absent.
struct Url {
    std::string scheme;
    std::string username, password; // percent-encoded
    std::string host;               // serialized (IPv6 in brackets); empty when there is none
    bool has_host = false;
    std::string port;  // digits, no default port
    std::string path;  // "/a/b" for hierarchical URLs; the opaque path otherwise
    std::string query; // without "?"
    bool has_query = false;
    std::string fragment; // without "#"
    bool has_fragment = false;
    bool opaque = false;

    // The standard's serialization.
    std::string href() const;
    // scheme://host[:port] for hierarchical URLs; "null" for opaque ones.
    std::string origin() const;
};

// The special schemes of the URL Standard (http, https, ws, wss, ftp, file) and their default
// ports ("80", "443", "21"; empty for the others).
bool is_special_scheme(std::string_view scheme);
std::string_view default_port_of(std::string_view scheme);

// nullopt for text that is not a valid absolute URL.
std::optional<Url> parse_url(std::string_view text);

} // namespace velomar::host
