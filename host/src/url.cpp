/*
 * Parses URL text into a Url and writes it back out. parse trims the input, reads a lowercased
 * scheme and branches on it: file, the special schemes with an authority, non-special schemes with
 * a "//" authority, a bare path, or an opaque path, each ending in the path, query and fragment
 * steps. ParsedUrl holds the path as segments with optional host, query and fragment, and to_url
 * flattens it into Url with has_ flags. Any rejected piece makes the whole parse give nullopt.
 */
#include "velomar/host/url.hpp"

#include "url_host.hpp"
#include "url_text.hpp"

#include <cstdint>
#include <vector>

namespace velomar::host {
namespace {

using namespace url_text;

// ---- paths ----

bool is_single_dot(std::string_view segment) {
    return segment == "." || segment == "%2e" || segment == "%2E";
}

bool is_double_dot(std::string_view segment) {
    // A lowercased copy lets mixed forms such as ".%2E" match the lowercase list.
    std::string s(segment);
    for (char& c : s) {
        c = lower(c);
    }
    return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// Both "C:" and "C|" count here; only the colon form counts as normalized.
bool is_windows_drive_letter(std::string_view text) {
    return text.size() == 2 && is_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text) {
    return text.size() == 2 && is_alpha(text[0]) && text[1] == ':';
}

// host is an empty optional when there is no authority and "" for an empty one; segments carry no
// slashes, and opaque replaces them when opaque_path is set.
struct ParsedUrl {
    std::string scheme;
    std::string username, password;
    std::optional<std::string> host;
    std::optional<std::string> port;
    bool opaque_path = false;
    std::string opaque;
    std::vector<std::string> path;
    std::optional<std::string> query, fragment;
};

void shorten_path(ParsedUrl& url) {
    if (url.scheme == "file" && url.path.size() == 1 &&
        is_normalized_windows_drive_letter(url.path[0])) {
        return;
    }
    if (!url.path.empty()) {
        url.path.pop_back();
    }
}

// Parses the path from `rest` (which begins where the path state starts), then query and
// fragment.
void parse_path_query_fragment(ParsedUrl& url, std::string_view rest) {
    const bool special = is_special_scheme(url.scheme);
    std::size_t p = 0;
    // The path ends at "?" or "#".
    std::size_t path_end = rest.find_first_of("?#");
    std::string_view path = rest.substr(0, path_end);
    while (true) {
        // Special schemes split segments at backslashes as well as slashes.
        std::size_t end = special ? path.find_first_of("/\\", p) : path.find('/', p);
        std::string_view segment = path.substr(p, end == kEnd ? kEnd : end - p);
        std::string encoded;
        percent_encode(encoded, segment, EncodeSet::Path);
        const bool slash_follows = end != kEnd;
        // ".." drops the previous segment; when it is last, an empty segment follows so the path
        // ends in a slash: "a/b/.." gives ["a", ""], written "/a/".
        if (is_double_dot(encoded)) {
            shorten_path(url);
            if (!slash_follows) {
                url.path.emplace_back();
            }
        } else if (is_single_dot(encoded)) {
            // A final "." likewise leaves a trailing slash: "a/." gives ["a", ""].
            if (!slash_follows) {
                url.path.emplace_back();
            }
        } else {
            // Only a file URL's first segment is taken as a drive letter, rewritten to the colon
            // form: "C|" becomes "C:".
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(encoded)) {
                encoded[1] = ':';
            }
            url.path.push_back(std::move(encoded));
        }
        if (!slash_follows) {
            break;
        }
        p = end + 1;
    }
    // Without "?" or "#" there is no query or fragment, not even an empty one.
    if (path_end == kEnd) {
        return;
    }
    rest.remove_prefix(path_end);
    // The query runs to the first "#", with its encode set chosen by whether the scheme is
    // special.
    if (rest.front() == '?') {
        std::size_t hash = rest.find('#');
        url.query.emplace();
        percent_encode(*url.query, rest.substr(1, hash == kEnd ? kEnd : hash - 1),
                       special ? EncodeSet::SpecialQuery : EncodeSet::Query);
        if (hash == kEnd) {
            return;
        }
        rest.remove_prefix(hash);
    }
    // Here rest starts with "#", whether or not a query came before.
    url.fragment.emplace();
    percent_encode(*url.fragment, rest.substr(1), EncodeSet::Fragment);
}

// The path start state: for special URLs a leading slash or backslash is taken as the path's
// first separator.
void parse_path_start(ParsedUrl& url, std::string_view rest) {
    if (is_special_scheme(url.scheme)) {
        if (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) {
            rest.remove_prefix(1);
        }
        parse_path_query_fragment(url, rest);
        return;
    }
    // A non-special URL with nothing after its authority keeps a path with no segments.
    if (rest.empty()) {
        return;
    }
    if (rest.front() == '?' || rest.front() == '#') {
        // An empty path, then query and/or fragment.
        url.path.clear();
        // A separate ParsedUrl takes the query and fragment so that the empty text before "?" is
        // not pushed as a path segment.
        ParsedUrl tail;
        tail.scheme = url.scheme;
        parse_path_query_fragment(tail, rest);
        url.query = std::move(tail.query);
        url.fragment = std::move(tail.fragment);
        return;
    }
    if (rest.front() == '/') {
        rest.remove_prefix(1);
    }
    parse_path_query_fragment(url, rest);
}

// The authority (user info, host, port) from `rest` up to its end; answers where it ended.
std::optional<std::size_t> parse_authority(ParsedUrl& url, std::string_view rest) {
    const bool special = is_special_scheme(url.scheme);
    std::size_t end = rest.find_first_of(special ? "/\\?#" : "/?#");
    std::string_view authority = rest.substr(0, end);
    // The last "@" splits off the user info, so "a@b@host" has user "a@b"; the first colon inside
    // it separates the password.
    std::size_t at = authority.rfind('@');
    if (at != kEnd) {
        std::string_view userinfo = authority.substr(0, at);
        std::size_t colon = userinfo.find(':');
        percent_encode(url.username, userinfo.substr(0, colon), EncodeSet::Userinfo);
        if (colon != kEnd) {
            percent_encode(url.password, userinfo.substr(colon + 1), EncodeSet::Userinfo);
        }
        authority.remove_prefix(at + 1);
        if (authority.empty()) {
            return std::nullopt;
        }
    }
    // The port's colon is the first one outside brackets.
    std::size_t colon = kEnd;
    bool in_brackets = false;
    // Brackets hide an IPv6 host's colons: in "[::1]:8080" the port colon is the one after "]".
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') {
            in_brackets = true;
        } else if (authority[i] == ']') {
            in_brackets = false;
        } else if (authority[i] == ':' && !in_brackets) {
            colon = i;
            break;
        }
    }
    std::string_view host_text = authority.substr(0, colon);
    if (host_text.empty()) {
        if (colon != kEnd || special || at != kEnd) {
            return std::nullopt;
        }
        url.host = "";
    } else {
        url.host = parse_host(host_text, special);
        if (!url.host) {
            return std::nullopt;
        }
    }
    if (colon != kEnd) {
        std::string_view port = authority.substr(colon + 1);
        // The bound is checked after each digit, so the value stays small and "65536" fails as
        // 6553*10+6.
        std::uint32_t value = 0;
        for (char c : port) {
            if (!is_digit(c)) {
                return std::nullopt;
            }
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            if (value > 65535) {
                return std::nullopt;
            }
        }
        if (!port.empty()) {
            std::string text = std::to_string(value);
            if (text != default_port_of(url.scheme)) {
                url.port = text;
            }
        }
    }
    // The offset in rest where the path starts, or rest's full length.
    return end == kEnd ? rest.size() : end;
}

std::optional<ParsedUrl> parse(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) {
        raw.remove_prefix(1);
    }
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) {
        raw.remove_suffix(1);
    }
    std::string input;
    for (char c : raw) {
        if (c != '\t' && c != '\n' && c != '\r') {
            input += c;
        }
    }
    ParsedUrl url;
    // A scheme must start with a letter; later characters may also be digits, "+", "-" or ".".
    if (input.empty() || !is_alpha(input[0])) {
        return std::nullopt;
    }
    std::size_t colon = 0;
    while (colon < input.size() &&
           (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' ||
            input[colon] == '-' || input[colon] == '.')) {
        url.scheme += lower(input[colon]);
        ++colon;
    }
    if (colon == input.size() || input[colon] != ':') {
        return std::nullopt;
    }
    std::string_view rest = std::string_view(input).substr(colon + 1);
    auto slash = [](char c) {
        return c == '/' || c == '\\';
    };

    if (url.scheme == "file") {
        // A file URL always has a host, empty unless a real host name is given.
        url.host = "";
        if (rest.size() >= 2 && slash(rest[0]) && slash(rest[1])) {
            rest.remove_prefix(2);
            std::size_t end = rest.find_first_of("/\\?#");
            std::string_view host_text = rest.substr(0, end);
            if (is_windows_drive_letter(host_text)) {
                // A drive letter is the path's start, not a host.
                parse_path_query_fragment(url, rest);
                return url;
            }
            if (!host_text.empty()) {
                auto host = parse_host(host_text, true);
                if (!host) {
                    return std::nullopt;
                }
                url.host = *host == "localhost" ? "" : *host;
            }
            parse_path_start(url, rest.substr(host_text.size()));
            return url;
        }
        // With fewer than two slashes, as in "file:/x" or "file:x", the rest is all path.
        if (!rest.empty() && slash(rest[0])) {
            rest.remove_prefix(1);
        }
        parse_path_query_fragment(url, rest);
        return url;
    }
    if (is_special_scheme(url.scheme)) {
        // Any run of slashes and backslashes is skipped, so "http:h", "http:/h" and "http:\\h" all
        // reach the authority.
        while (!rest.empty() && slash(rest.front())) {
            rest.remove_prefix(1);
        }
        auto end = parse_authority(url, rest);
        if (!end) {
            return std::nullopt;
        }
        parse_path_start(url, rest.substr(*end));
        return url;
    }
    if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
        rest.remove_prefix(2);
        auto end = parse_authority(url, rest);
        if (!end) {
            return std::nullopt;
        }
        parse_path_start(url, rest.substr(*end));
        return url;
    }
    // A single slash starts a path with no host, as in "foo:/a/b".
    if (!rest.empty() && rest.front() == '/') {
        parse_path_query_fragment(url, rest.substr(1));
        return url;
    }
    // An opaque path such as "mailto:someone@example.com".
    url.opaque_path = true;
    // Up to "?" or "#" the text is one opaque path in the C0 encode set; the rest goes through a
    // separate ParsedUrl, as for an empty path.
    std::size_t end = rest.find_first_of("?#");
    percent_encode(url.opaque, rest.substr(0, end), EncodeSet::C0);
    if (end != kEnd) {
        ParsedUrl tail;
        tail.scheme = url.scheme;
        parse_path_query_fragment(tail, rest.substr(end));
        url.query = std::move(tail.query);
        url.fragment = std::move(tail.fragment);
    }
    return url;
}

Url to_url(ParsedUrl parsed) {
    Url url;
    url.scheme = std::move(parsed.scheme);
    url.username = std::move(parsed.username);
    url.password = std::move(parsed.password);
    url.has_host = parsed.host.has_value();
    // has_host keeps the difference between no host and an empty one, which the host string alone
    // loses.
    url.host = std::move(parsed.host).value_or("");
    url.port = std::move(parsed.port).value_or("");
    url.opaque = parsed.opaque_path;
    if (url.opaque) {
        url.path = std::move(parsed.opaque);
    } else {
        for (const auto& segment : parsed.path) {
            // Each segment is prefixed with "/", so ["a", ""] becomes "/a/" and no segments give
            // an empty path.
            url.path += "/" + segment;
        }
    }
    url.has_query = parsed.query.has_value();
    url.query = std::move(parsed.query).value_or("");
    url.has_fragment = parsed.fragment.has_value();
    url.fragment = std::move(parsed.fragment).value_or("");
    return url;
}

} // namespace

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

// Other schemes get "", which never equals a written port, so their ports are always kept.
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

std::optional<Url> parse_url(std::string_view text) {
    auto parsed = parse(text);
    if (!parsed) {
        return std::nullopt;
    }
    return to_url(std::move(*parsed));
}

std::string Url::origin() const {
    if (opaque) {
        return "null";
    }
    return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

std::string Url::href() const {
    std::string out = scheme + ":";
    if (has_host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) {
                out += ":" + password;
            }
            out += "@";
        }
        out += host;
        if (!port.empty()) {
            out += ":" + port;
        }
    } else if (!opaque && path.size() > 1 && path[0] == '/' && path[1] == '/') {
        // Example: "foo:/.//x" parses to segments ["", "x"], path "//x", and is written back as
        // "foo:/.//x".
        out += "/."; // keeps an empty first segment from reading as an authority
    }
    out += path;
    // The has_ flags keep an empty "?" or "#" in the output.
    if (has_query) {
        out += "?" + query;
    }
    if (has_fragment) {
        out += "#" + fragment;
    }
    return out;
}

} // namespace velomar::host
