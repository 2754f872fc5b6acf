// The page's request record, read from the `clientConfig` argument of `fetch`. Reading refuses
// anything that would change the request line or the header block on the wire.
#pragma once

#include "velomar/host/app.hpp"
#include "velomar/host/url_scope.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velomar::host::http {

// The URL patterns a request (and every redirect target) must match.
struct UrlScope {
    std::vector<std::string> allowed;
    std::vector<std::string> denied;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FetchRequest {
    std::string method; // an HTTP token, as the page gave it
    Url url;
    HeaderList headers;
    std::optional<std::vector<std::uint8_t>> body;
};

// Reads the request and checks its URL against the scope before anything is sent.
Result<FetchRequest> read_fetch_request(const Json& client_config, const UrlScope& scope);

// Parses `text` and checks it against the scope on its components; only http and https pass.
Result<Url> scoped_url(std::string_view text, const UrlScope& scope);

// Case-insensitive header name comparison (ASCII).
bool same_header_name(std::string_view a, std::string_view b);

} // namespace velomar::host::http
