/*
 * Decides whether a URL falls under glob patterns of the form "scheme:rest". url_in_scope checks
 * the denied list first, so a denial always wins, and then accepts on the first allowed pattern
 * that matches; an empty allowed list admits nothing. url_matches_pattern compares the scheme
 * first. It then compares either the whole text after the scheme, or the host, port and path with
 * query in turn.
 */
#include "velomar/host/url_scope.hpp"

#include "glob.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace velomar::host {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

} // namespace

bool url_matches_pattern(const Url& url, std::string_view pattern_text) {
    std::size_t colon = pattern_text.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    std::string_view scheme = pattern_text.substr(0, colon);
    if (!glob_match(lower(scheme), url.scheme)) {
        return false;
    }
    std::string_view rest = pattern_text.substr(colon + 1);
    // A pattern without "//" is tried on any URL, hierarchical ones included, against its text
    // after "scheme:", such as "//host/path".
    if (rest.rfind("//", 0) != 0) {
        // Opaque pattern ("mailto:*"): the rest of the URL after the scheme.
        std::string tail = url.href().substr(url.scheme.size() + 1);
        return glob_match(rest, tail);
    }
    if (url.opaque) {
        return false;
    }
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? "/*" : rest.substr(slash);
    std::string_view host = authority;
    std::string_view port;
    bool has_port = false;
    // The port separator is the last ":" with no "]" after it, so "[::1]:8080" splits before 8080
    // while "[::1]" stays whole.
    if (auto sep = authority.rfind(':');
        sep != std::string_view::npos && authority.find(']', sep) == std::string_view::npos) {
        host = authority.substr(0, sep);
        port = authority.substr(sep + 1);
        has_port = true;
    }
    if (!glob_match(lower(host), url.host)) {
        return false;
    }
    if (has_port) {
        // "*" admits any port, the default one included.
        std::string effective =
            url.port.empty() ? std::string(default_port_of(url.scheme)) : url.port;
        if (!glob_match(port, effective)) {
            return false;
        }
    } else if (!url.port.empty()) {
        return false;
    }
    // The fragment never takes part, and the query is appended as "?query" only when the URL has
    // one.
    std::string path_and_query = url.path + (url.has_query ? "?" + url.query : "");
    return glob_match(path, path_and_query);
}

bool url_in_scope(const Url& url, const std::vector<std::string>& allowed,
                  const std::vector<std::string>& denied) {
    for (const auto& pattern : denied) {
        if (url_matches_pattern(url, pattern)) {
            return false;
        }
    }
    return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& pattern) {
        return url_matches_pattern(url, pattern);
    });
}

} // namespace velomar::host
