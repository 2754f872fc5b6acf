#include "velomar/host/url.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace velomar::host {
namespace {

constexpr std::size_t kEnd = std::string::npos;

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
    if (is_digit(c)) {
        return c - '0';
    }
    return (c | 0x20) - 'a' + 10;
}
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The percent-encode sets, each a superset of the C0 control set (which also holds every byte
// above 0x7E, so UTF-8 is encoded byte by byte).
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) {
        return true;
    }
    auto any = [c](std::string_view chars) {
        return chars.find(static_cast<char>(c)) != kEnd;
    };
    switch (set) {
    case EncodeSet::C0:
        return false;
    case EncodeSet::Fragment:
        return any(" \"<>`");
    case EncodeSet::Query:
        return any(" \"#<>");
    case EncodeSet::SpecialQuery:
        return any(" \"#<>'");
    case EncodeSet::Path:
        // "^" stays as it is, as in the parser of Node and of current browsers.
        return any(" \"#<>?`{}");
    case EncodeSet::Userinfo:
        return any(" \"#<>?^`{}/:;=@[\\]|");
    }
    return false;
}

void percent_encode(std::string& out, std::string_view text, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (in_set(c, set)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool is_forbidden_host_char(char c) {
    return c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
           c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
           c == ']' || c == '^' || c == '|';
}

bool is_forbidden_domain_char(char c) {
    auto u = static_cast<unsigned char>(c);
    return is_forbidden_host_char(c) || u < 0x20 || c == '%' || u == 0x7F;
}

// ---- IPv4 ----

// nullopt: not a number; the value saturates above 2^32.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    int radix = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        radix = 16;
    } else if (text.size() >= 2 && text[0] == '0') {
        text.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        int digit = radix == 16 ? (is_hex(c) ? hex_value(c) : -1) : (is_digit(c) ? c - '0' : -1);
        if (digit < 0 || digit >= radix) {
            return std::nullopt;
        }
        value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(digit);
        if (value > (std::uint64_t{1} << 33)) {
            value = std::uint64_t{1} << 33;
        }
    }
    return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == kEnd ? kEnd : at - start));
        if (at == kEnd) {
            return parts;
        }
        start = at + 1;
    }
}

bool ends_in_a_number(std::string_view domain) {
    auto parts = split(domain, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) {
            return false;
        }
        parts.pop_back();
    }
    std::string_view last = parts.back();
    bool digits = !last.empty();
    for (char c : last) {
        digits = digits && is_digit(c);
    }
    return digits || parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split(domain, '.');
    if (parts.back().empty() && parts.size() > 1) {
        parts.pop_back();
    }
    if (parts.size() > 4) {
        return std::nullopt;
    }
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number) {
            return std::nullopt;
        }
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) {
            return std::nullopt;
        }
    }
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) {
        return std::nullopt;
    }
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift > 0) {
            out += '.';
        }
    }
    return out;
}

// ---- IPv6 ----

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) {
        return i < input.size() ? input[i] : '\0';
    };
    if (at(p) == ':') {
        if (at(p + 1) != ':') {
            return std::nullopt;
        }
        p += 2;
        compress = ++piece;
    }
    while (p < input.size()) {
        if (piece == 8) {
            return std::nullopt;
        }
        if (at(p) == ':') {
            if (compress) {
                return std::nullopt;
            }
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && p < input.size() && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.' && p < input.size()) {
            if (length == 0) {
                return std::nullopt;
            }
            p -= length;
            if (piece > 6) {
                return std::nullopt;
            }
            int numbers_seen = 0;
            while (p < input.size()) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (p >= input.size() || !is_digit(at(p))) {
                    return std::nullopt;
                }
                while (p < input.size() && is_digit(at(p))) {
                    unsigned number = static_cast<unsigned>(at(p) - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) {
                        return std::nullopt;
                    }
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) {
                    ++piece;
                }
            }
            if (numbers_seen != 4) {
                return std::nullopt;
            }
            break;
        }
        if (at(p) == ':' && p < input.size()) {
            ++p;
            if (p >= input.size()) {
                return std::nullopt;
            }
        } else if (p < input.size()) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is compressed.
    std::size_t best_start = 8, best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) {
            ++j;
        }
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) {
            continue;
        }
        ignore0 = false;
        if (i == best_start) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string piece;
        unsigned value = address[i];
        do {
            piece.insert(piece.begin(), kHex[value & 0xF]);
            value >>= 4;
        } while (value != 0);
        out += piece;
        if (i != 7) {
            out += ':';
        }
    }
    return out + "]";
}

// ---- hosts ----

std::optional<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') {
            return std::nullopt;
        }
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) {
            return std::nullopt;
        }
        return serialize_ipv6(*address);
    }
    if (!special) {
        for (char c : input) {
            if (is_forbidden_host_char(c)) {
                return std::nullopt;
            }
        }
        std::string out;
        percent_encode(out, input, EncodeSet::C0);
        return out;
    }
    std::string domain = percent_decode(input);
    for (char& c : domain) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return std::nullopt; // internationalized names are not converted (see the header)
        }
        c = lower(c);
    }
    if (domain.empty()) {
        return std::nullopt;
    }
    for (char c : domain) {
        if (is_forbidden_domain_char(c)) {
            return std::nullopt;
        }
    }
    if (ends_in_a_number(domain)) {
        return parse_ipv4(domain);
    }
    return domain;
}

// ---- paths ----

bool is_single_dot(std::string_view segment) {
    return segment == "." || segment == "%2e" || segment == "%2E";
}

bool is_double_dot(std::string_view segment) {
    std::string s(segment);
    for (char& c : s) {
        c = lower(c);
    }
    return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

bool is_windows_drive_letter(std::string_view text) {
    return text.size() == 2 && is_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text) {
    return text.size() == 2 && is_alpha(text[0]) && text[1] == ':';
}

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
        std::size_t end = special ? path.find_first_of("/\\", p) : path.find('/', p);
        std::string_view segment = path.substr(p, end == kEnd ? kEnd : end - p);
        std::string encoded;
        percent_encode(encoded, segment, EncodeSet::Path);
        const bool slash_follows = end != kEnd;
        if (is_double_dot(encoded)) {
            shorten_path(url);
            if (!slash_follows) {
                url.path.emplace_back();
            }
        } else if (is_single_dot(encoded)) {
            if (!slash_follows) {
                url.path.emplace_back();
            }
        } else {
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
    if (path_end == kEnd) {
        return;
    }
    rest.remove_prefix(path_end);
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
    if (rest.empty()) {
        return;
    }
    if (rest.front() == '?' || rest.front() == '#') {
        // An empty path, then query and/or fragment.
        url.path.clear();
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
        if (!rest.empty() && slash(rest[0])) {
            rest.remove_prefix(1);
        }
        parse_path_query_fragment(url, rest);
        return url;
    }
    if (is_special_scheme(url.scheme)) {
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
    if (!rest.empty() && rest.front() == '/') {
        parse_path_query_fragment(url, rest.substr(1));
        return url;
    }
    // An opaque path such as "mailto:someone@example.com".
    url.opaque_path = true;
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
    url.host = std::move(parsed.host).value_or("");
    url.port = std::move(parsed.port).value_or("");
    url.opaque = parsed.opaque_path;
    if (url.opaque) {
        url.path = std::move(parsed.opaque);
    } else {
        for (const auto& segment : parsed.path) {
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
        out += "/."; // keeps an empty first segment from reading as an authority
    }
    out += path;
    if (has_query) {
        out += "?" + query;
    }
    if (has_fragment) {
        out += "#" + fragment;
    }
    return out;
}

} // namespace velomar::host
