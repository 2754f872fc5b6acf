/*
 * Turns the page's clientConfig JSON into a FetchRequest and refuses anything that could alter the
 * request line or the header block. The method and header names must be HTTP tokens, header values
 * may not hold CR, LF or NUL, and the body must be a list of byte values. The URL goes through
 * scoped_url, which parses it and matches the parsed components against the allowed and denied
 * patterns; perform_fetch uses the same check for redirect targets. Absent members are read as
 * JSON null through member_or_null.
 */
#include "fetch_request.hpp"

#include <algorithm>
#include <cctype>

namespace velomar::host::http {
namespace {

// Token characters are visible ASCII minus the separators, so spaces, control bytes and bytes 0x7f
// and above all fail: "GET" passes, "GE T" does not.
bool is_token_char(unsigned char c) {
    static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
    return c > 0x20 && c < 0x7f && kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return is_token_char(static_cast<unsigned char>(c));
    });
}

// A field value may hold any visible text and tabs, never CR, LF or NUL.
bool is_field_value(std::string_view text) {
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// A missing or null headers member gives an empty list. Each entry must be exactly a pair of
// strings, and duplicates are kept in their order.
Result<HeaderList> read_headers(const Json& value) {
    HeaderList headers;
    if (value.is_null()) {
        return headers;
    }
    if (!value.is_array()) {
        return fail("invalid headers: expected a list of [name, value] pairs");
    }
    for (const Json& pair : value) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
            return fail("invalid headers: expected a list of [name, value] pairs");
        }
        auto name = pair[0].get<std::string>();
        auto text = pair[1].get<std::string>();
        if (!is_token(name)) {
            return fail("invalid header name: " + name);
        }
        if (!is_field_value(text)) {
            return fail("invalid header value for " + name);
        }
        headers.emplace_back(std::move(name), std::move(text));
    }
    return headers;
}

// Null means no body, which differs from an empty list: an empty list is still a present body and
// is sent. Each element must be an integer from 0 to 255, so 256, -1 or 1.5 fails.
Result<std::optional<std::vector<std::uint8_t>>> read_body(const Json& value) {
    if (value.is_null()) {
        return std::optional<std::vector<std::uint8_t>>{};
    }
    if (!value.is_array()) {
        return fail("invalid data: expected a list of bytes");
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(value.size());
    for (const Json& item : value) {
        if (!item.is_number_integer() || item.get<std::int64_t>() < 0 ||
            item.get<std::int64_t>() > 255) {
            return fail("invalid data: expected a list of bytes");
        }
        bytes.push_back(static_cast<std::uint8_t>(item.get<std::int64_t>()));
    }
    return std::optional<std::vector<std::uint8_t>>{std::move(bytes)};
}

// Returns a static null for an absent key, so callers check the type the same way whether the
// member is missing or null. The caller must have checked that object is an object.
const Json& member_or_null(const Json& object, const char* key) {
    static const Json kNull;
    auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

} // namespace

// Lowercases each byte before comparing, and names of different lengths differ at once, so
// "content-type" matches "Content-Type".
bool same_header_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

Result<Url> scoped_url(std::string_view text, const UrlScope& scope) {
    auto url = parse_url(text);
    if (!url) {
        return fail("invalid url: " + std::string(text));
    }
    // Credentials in the URL would leave the scope's view (and the fetch standard refuses them).
    const bool web = url->scheme == "http" || url->scheme == "https";
    // Schemes other than http and https, and URLs with a username or password, fail before the
    // pattern match.
    if (!web || !url->username.empty() || !url->password.empty() ||
        !url_in_scope(*url, scope.allowed, scope.denied)) {
        return fail("url not allowed on the configured scope: " + std::string(text));
    }
    return *url;
}

Result<FetchRequest> read_fetch_request(const Json& client_config, const UrlScope& scope) {
    if (!client_config.is_object()) {
        return fail("invalid clientConfig: expected an object");
    }
    const Json& method = member_or_null(client_config, "method");
    const Json& url = member_or_null(client_config, "url");
    if (!url.is_string()) {
        return fail("invalid clientConfig: url must be a text");
    }
    FetchRequest request;
    // An absent method means GET. A non-string method becomes "", so the token check refuses it
    // with an empty name in the message.
    request.method = method.is_null() ? "GET" : method.is_string() ? method.get<std::string>() : "";
    if (!is_token(request.method)) {
        return fail("invalid method: " + (method.is_string() ? method.get<std::string>() : ""));
    }
    // The URL is checked only after the method, so a bad method is reported first.
    auto parsed = scoped_url(url.get<std::string>(), scope);
    if (!parsed) {
        return fail(parsed.error());
    }
    request.url = std::move(parsed.value());
    auto headers = read_headers(member_or_null(client_config, "headers"));
    if (!headers) {
        return fail(headers.error());
    }
    request.headers = std::move(headers.value());
    auto body = read_body(member_or_null(client_config, "data"));
    if (!body) {
        return fail(body.error());
    }
    request.body = std::move(body.value());
    return request;
}

} // namespace velomar::host::http
