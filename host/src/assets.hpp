// Serving the embedded page: Brotli streams decompressed on request, with their content types and,
// for pages that carry script hashes, the content-security policy.
#pragma once

#include "velomar/host/context.hpp"
#include "velomar/host/result.hpp"

#include <string>
#include <string_view>

namespace velomar::host {

struct ServedAsset {
    std::string body;
    std::string content_type;
    std::string csp; // empty: no policy header
};

// The asset for a request path ("/" means the window's page). An unknown path fails.
Result<ServedAsset> serve_asset(const Context& context, std::string_view path);

std::string content_type_for(std::string_view path);

// The policy sent with a page: the configured policy plus a script-src of the page's own origin
// and the script hashes recorded for that page.
std::string page_policy(const Context& context, std::string_view key);

Result<std::string> brotli_decompress(const std::uint8_t* data, std::size_t size,
                                      std::size_t plain_size);

} // namespace velomar::host
