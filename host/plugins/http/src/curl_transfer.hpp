// One HTTP exchange over libcurl, redirects included. Blocking: run it on the blocking pool.
#pragma once

#include "fetch_request.hpp"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace velomar::host::http {

inline constexpr const char* kCancelledText = "request cancelled";

struct FetchResponse {
    long status = 0;
    std::string status_text;
    std::string url; // the URL that answered, after redirects
    HeaderList headers;
    std::vector<std::uint8_t> body;
};

// Sends the request and reads the whole answer. Every status is an answer; only a transfer that
// fails (refused connection, TLS, a redirect out of scope, cancellation...) is an error.
// Redirects are followed by hand so that each target is checked against `scope` before it is
// contacted. `cancelled` may be set from any thread.
Result<FetchResponse> perform_fetch(FetchRequest request, const UrlScope& scope,
                                    const std::atomic<bool>& cancelled);

} // namespace velomar::host::http
