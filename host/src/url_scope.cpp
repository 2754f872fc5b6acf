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

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The host of a special URL after percent-decoding and lower-casing; nullopt for a host with a
// forbidden code point (which also rules out any attempt to smuggle a second authority in).
std::optional<std::string> parse_host(std::string_view raw, bool special) {
    if (raw.empty()) {
        return special ? std::nullopt : std::optional<std::string>(std::string());
    }
    if (raw.front() == '[') {
        if (raw.back() != ']' || raw.size() < 3) {
            return std::nullopt;
        }
        for (char c : raw.substr(1, raw.size() - 2)) {
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) {
                return std::nullopt;
            }
        }
        return lower(raw);
    }
    std::string host = special ? lower(percent_decode(raw)) : std::string(raw);
    static constexpr std::string_view forbidden = " #%/:<>?@[\\]^|\"`{}";
    for (unsigned char c : host) {
        if (c <= 0x20 || c == 0x7f || forbidden.find(static_cast<char>(c)) != std::string::npos) {
            if (!(c == '%' && !special)) {
                return std::nullopt;
            }
        }
    }
    return host;
}

// Resolves "." and ".." segments (also their percent-encoded forms) of a hierarchical path.
std::string normalize_path(std::string_view raw, bool special) {
    std::string text(raw);
    if (special) {
        std::replace(text.begin(), text.end(), '\\', '/');
    }
    std::vector<std::string> segments;
    std::size_t start = 1; // text begins with "/"
    bool trailing = false;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string segment = text.substr(start, end - start);
        std::string probe = lower(segment);
        bool dot = probe == "." || probe == "%2e";
        bool dotdot = probe == ".." || probe == ".%2e" || probe == "%2e." || probe == "%2e%2e";
        bool last = end == text.size();
        if (dotdot) {
            if (!segments.empty()) {
                segments.pop_back();
            }
            trailing = last;
        } else if (dot) {
            trailing = last;
        } else {
            segments.push_back(segment);
            trailing = false;
        }
        start = end + 1;
    }
    std::string out;
    for (const auto& segment : segments) {
        out += "/" + segment;
    }
    if (trailing || out.empty()) {
        out += "/";
    }
    return out;
}

} // namespace

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

std::string_view default_port_of(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") {
        return "80";
    }
    if (scheme == "https" || scheme == "wss") {
        return "443";
    }
    if (scheme == "ftp") {
        return "21";
    }
    return "";
}

std::string Url::origin() const {
    if (opaque) {
        return "null";
    }
    return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

std::string Url::href() const {
    if (opaque) {
        return scheme + ":" + path + (query.empty() ? "" : "?" + query) +
               (fragment.empty() ? "" : "#" + fragment);
    }
    std::string out = scheme + "://";
    if (!username.empty() || !password.empty()) {
        out += username + (password.empty() ? "" : ":" + password) + "@";
    }
    out += host + (port.empty() ? "" : ":" + port) + path;
    if (!query.empty()) {
        out += "?" + query;
    }
    if (!fragment.empty()) {
        out += "#" + fragment;
    }
    return out;
}

std::optional<Url> parse_url(std::string_view input) {
    // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
        input.remove_prefix(1);
    }
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
        input.remove_suffix(1);
    }
    std::string text;
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') {
            text.push_back(c);
        }
    }
    std::size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 ||
        !std::isalpha(static_cast<unsigned char>(text[0]))) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < colon; ++i) {
        char c = text[i];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
            return std::nullopt;
        }
    }
    Url url;
    url.scheme = lower(std::string_view(text).substr(0, colon));
    std::string rest = text.substr(colon + 1);
    const bool special = is_special_scheme(url.scheme);

    // Fragment and query come off first; they never hold the authority.
    if (auto hash = rest.find('#'); hash != std::string::npos) {
        url.fragment = rest.substr(hash + 1);
        rest.erase(hash);
    }
    auto is_slash = [&](char c) {
        return c == '/' || (special && c == '\\');
    };
    bool hierarchical = special || rest.rfind("//", 0) == 0;
    if (!hierarchical) {
        if (auto q = rest.find('?'); q != std::string::npos) {
            url.query = rest.substr(q + 1);
            rest.erase(q);
        }
        url.opaque = true;
        url.path = rest;
        return url;
    }
    std::size_t pos = 0;
    while (pos < rest.size() && is_slash(rest[pos])) {
        ++pos;
    }
    if (!special && pos != 2) {
        return std::nullopt;
    }
    std::size_t end = pos;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?') {
        ++end;
    }
    std::string authority = rest.substr(pos, end - pos);
    std::string tail = rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string::npos) {
        std::string userinfo = authority.substr(0, at);
        authority.erase(0, at + 1);
        auto sep = userinfo.find(':');
        url.username = userinfo.substr(0, sep);
        url.password = sep == std::string::npos ? "" : userinfo.substr(sep + 1);
    }
    std::string raw_host = authority;
    std::size_t port_sep = authority.rfind(':');
    if (port_sep != std::string::npos && authority.find(']', port_sep) == std::string::npos) {
        raw_host = authority.substr(0, port_sep);
        std::string port = authority.substr(port_sep + 1);
        if (!port.empty()) {
            if (port.size() > 5 || !std::all_of(port.begin(), port.end(),
                                                [](unsigned char c) { return std::isdigit(c); })) {
                return std::nullopt;
            }
            unsigned long number = std::stoul(port);
            if (number > 65535) {
                return std::nullopt;
            }
            port = std::to_string(number);
            if (port != default_port_of(url.scheme)) {
                url.port = port;
            }
        }
    }
    auto host = parse_host(raw_host, special && url.scheme != "file");
    if (!host) {
        return std::nullopt;
    }
    url.host = *host;
    if (auto q = tail.find('?'); q != std::string::npos) {
        url.query = tail.substr(q + 1);
        tail.erase(q);
    }
    url.path = normalize_path(tail.empty() ? "/" : tail, special);
    return url;
}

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
    std::string path_and_query = url.path + (url.query.empty() ? "" : "?" + url.query);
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
