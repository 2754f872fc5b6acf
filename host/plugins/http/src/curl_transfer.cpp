/*
 * Runs one fetch over libcurl, with perform_fetch looping over hops and checking each URL against
 * the scope with scoped_url before perform_hop contacts it. Each hop rebuilds the curl URL from
 * the checked components and sets headers and method on a reset easy handle. The header and write
 * callbacks collect the status line, headers and body into an Exchange. curl is never left to
 * follow redirects: the loop reads the target, rewrites the request as the fetch standard asks and
 * goes round again, up to kMaxRedirects. The cancel flag is polled by the progress callback and
 * checked after every transfer.
 */
#include "curl_transfer.hpp"

#include <curl/curl.h>
#include <memory>
#include <string_view>

namespace velomar::host::http {
namespace {

// The fetch standard's bound; curl's own default is unlimited.
constexpr int kMaxRedirects = 20;

// These deleters let unique_ptr release curl handles and header lists on every return path, early
// failures included.
struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using CurlUrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using ListPtr = std::unique_ptr<curl_slist, ListDeleter>;

// Gives the fallback status text used when the status line carries no reason phrase, as with
// "HTTP/2 404", which gives "Not Found". Codes not listed give an empty text.
std::string_view canonical_reason(long status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 413:
        return "Payload Too Large";
    case 422:
        return "Unprocessable Entity";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "";
    }
}

// Strips leading spaces and tabs, and trailing spaces, tabs, CR and LF, because each header line
// arrives with its line ending.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// What one hop of the exchange collects; the header block restarts with every status line
// (interim 1xx answers and redirects have their own).
struct Exchange {
    std::string reason;
    HeaderList headers;
    std::vector<std::uint8_t> body;
    // Points at the caller's flag. on_progress and perform_hop read it without a null check, so it
    // must be set before the transfer starts.
    const std::atomic<bool>* cancelled = nullptr;
};

// A status line resets the collected headers and reason, so only the last block of a hop survives.
// For "HTTP/1.1 404 Not Found\r\n" the first space comes before 404 and the second before the
// reason, giving "Not Found". "HTTP/2 200" has no second space and leaves the reason empty.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        exchange.headers.clear();
        exchange.reason.clear();
        auto code_start = line.find(' ');
        auto reason_start =
            code_start == std::string_view::npos ? code_start : line.find(' ', code_start + 1);
        if (reason_start != std::string_view::npos) {
            exchange.reason = std::string(trim(line.substr(reason_start + 1)));
        }
        // Returning the full byte count tells curl the data was consumed; any other count would
        // abort the transfer.
        return size * count;
    }
    // Lines without a colon, such as the blank line that ends the block, are skipped, and colon >
    // 0 drops lines that begin with a colon.
    auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        exchange.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                      std::string(trim(line.substr(colon + 1))));
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    // Every chunk is appended, so the whole body is held in memory until the page reads it.
    exchange.body.insert(exchange.body.end(), data, data + size * count);
    return size * count;
}

// A nonzero return makes curl abort the transfer with an error, which perform_hop then reports as
// kCancelledText.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& exchange = *static_cast<Exchange*>(user);
    return exchange.cancelled->load() ? 1 : 0;
}

bool has_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (same_header_name(key, name)) {
            return true;
        }
    }
    return false;
}

void remove_headers(HeaderList& headers, std::initializer_list<std::string_view> names) {
    std::erase_if(headers, [&](const auto& header) {
        for (auto name : names) {
            if (same_header_name(header.first, name)) {
                return true;
            }
        }
        return false;
    });
}

Result<CurlUrlPtr> curl_url_of(const Url& url) {
    CurlUrlPtr handle(curl_url());
    if (!handle) {
        return fail("out of memory");
    }
    // The checked components go to curl one by one, so curl never re-reads the text.
    bool ok = curl_url_set(handle.get(), CURLUPART_SCHEME, url.scheme.c_str(), 0) == CURLUE_OK &&
              curl_url_set(handle.get(), CURLUPART_HOST, url.host.c_str(), 0) == CURLUE_OK &&
              curl_url_set(handle.get(), CURLUPART_PATH, url.path.empty() ? "/" : url.path.c_str(),
                           0) == CURLUE_OK;
    // An empty path is sent as "/". Port and query are set only when present, and the fragment is
    // never handed to curl.
    if (ok && !url.port.empty()) {
        ok = curl_url_set(handle.get(), CURLUPART_PORT, url.port.c_str(), 0) == CURLUE_OK;
    }
    if (ok && !url.query.empty()) {
        ok = curl_url_set(handle.get(), CURLUPART_QUERY, url.query.c_str(), 0) == CURLUE_OK;
    }
    if (!ok) {
        return fail("invalid url: " + url.href());
    }
    return handle;
}

Result<ListPtr> header_list(const FetchRequest& request) {
    ListPtr list;
    // On success curl returns the list head, which is the old head when the list was not empty.
    // Releasing before reset keeps unique_ptr from freeing nodes that are still part of the list.
    // On failure the old list stays owned and is freed on return.
    auto append = [&list](const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next == nullptr) {
            return false;
        }
        (void)list.release();
        list.reset(next);
        return true;
    };
    for (const auto& [name, value] : request.headers) {
        // "Name;" is curl's form for a header with an empty value ("Name:" would remove it).
        if (!append(value.empty() ? name + ";" : name + ": " + value)) {
            return fail("out of memory");
        }
    }
    // curl adds these on its own for a body; the page's request carries only what it set.
    if ((request.body || request.method == "POST") &&
        !has_header(request.headers, "Content-Type") && !append("Content-Type:")) {
        return fail("out of memory");
    }
    // An empty Expect line stops curl from sending its own Expect: 100-continue before a body,
    // unless the page set Expect itself.
    if (!has_header(request.headers, "Expect") && !append("Expect:")) {
        return fail("out of memory");
    }
    return list;
}

void set_method(CURL* easy, const FetchRequest& request) {
    // HEAD uses NOBODY alone, so no body is sent or read.
    if (request.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        return;
    }
    // POSTFIELDS with an explicit size sends the bytes as given, including NUL bytes. curl does
    // not copy them, so the request must stay alive until curl_easy_perform returns, and it does
    // within perform_hop. An empty body still passes a non-null "".
    if (request.body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(
            easy, CURLOPT_POSTFIELDS,
            request.body->empty() ? "" : reinterpret_cast<const char*>(request.body->data()));
    } else if (request.method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    // POSTFIELDS makes curl send POST, so every other method, and a GET with a body, is named
    // explicitly. For example, PUT with data goes out as PUT.
    if (request.method != "GET" || request.body) {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
}

struct Hop {
    long status = 0;
    std::string location; // absolute redirect target, empty when none
};

// The URL and header list are rebuilt on each hop because a redirect may have rewritten the
// request. Both live until the hop returns, which covers curl's use of them.
Result<Hop> perform_hop(CURL* easy, const FetchRequest& request, Exchange& exchange) {
    auto url = curl_url_of(request.url);
    if (!url) {
        return fail(url.error());
    }
    auto headers = header_list(request);
    if (!headers) {
        return fail(headers.error());
    }
    char error_text[CURL_ERROR_SIZE] = {};
    // The reset clears the previous hop's options, so a dropped body or method cannot carry into
    // the next hop, while the handle keeps its connections.
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_CURLU, url->get());
    // Only http and https may be spoken, and curl never follows Location itself; perform_fetch
    // decides each redirect.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // NOSIGNAL keeps curl from using signals for timeouts, which matters because this runs on a
    // pool thread.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers->get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &exchange);
    set_method(easy, request);

    const CURLcode code = curl_easy_perform(easy);
    // Cancellation is checked before the curl code, so an abort from the progress callback is
    // reported as cancellation rather than as a transfer error.
    if (exchange.cancelled->load()) {
        return fail(kCancelledText);
    }
    if (code != CURLE_OK) {
        // The error buffer holds curl's more specific message when it was filled; otherwise the
        // generic text for the code is used.
        const std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
        return fail("error sending request for url (" + request.url.href() + "): " + detail);
    }
    Hop hop;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &hop.status);
    char* location = nullptr;
    // With FOLLOWLOCATION off, curl still reports the Location target resolved against the request
    // URL, which is where Hop's absolute location comes from.
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != nullptr) {
        hop.location = location;
    }
    return hop;
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The fetch standard's rewrite: these redirects turn the request into a GET without a body.
void follow_redirect(FetchRequest& request, long status, Url target) {
    // For example, a POST answered by 302 becomes a GET without body or content headers. A PUT
    // answered by 302 keeps its method and body. Any method but GET or HEAD answered by 303
    // becomes GET.
    const bool to_get = ((status == 301 || status == 302) && request.method == "POST") ||
                        (status == 303 && request.method != "GET" && request.method != "HEAD");
    if (to_get) {
        request.method = "GET";
        request.body.reset();
        remove_headers(request.headers, {"Content-Type", "Content-Length", "Content-Encoding",
                                         "Content-Language", "Content-Location"});
    }
    // Credentials never follow a redirect to another origin.
    if (target.origin() != request.url.origin()) {
        remove_headers(request.headers, {"Authorization", "Proxy-Authorization", "Cookie"});
    }
    request.url = std::move(target);
}

// The fragment never goes on the wire, so the reported URL drops it too.
std::string response_url(Url url) {
    url.fragment.clear();
    return url.href();
}

} // namespace

// Takes the request by value because redirects rewrite its method, body, headers and URL hop by
// hop.
Result<FetchResponse> perform_fetch(FetchRequest request, const UrlScope& scope,
                                    const std::atomic<bool>& cancelled) {
    EasyPtr easy(curl_easy_init());
    if (!easy) {
        return fail("could not start an HTTP transfer");
    }
    for (int redirects = 0;; ++redirects) {
        // The scope is checked at the top of each round, so the first URL and every redirect
        // target pass before they are contacted.
        if (auto allowed = scoped_url(request.url.href(), scope); !allowed) {
            return fail(allowed.error());
        }
        // A fresh Exchange for each hop discards a redirect answer's headers and body.
        Exchange exchange;
        exchange.cancelled = &cancelled;
        auto hop = perform_hop(easy.get(), request, exchange);
        if (!hop) {
            return fail(hop.error());
        }
        // A redirect status without a Location comes back to the page as an answer, like any other
        // status.
        if (!is_redirect(hop->status) || hop->location.empty()) {
            FetchResponse response;
            response.status = hop->status;
            response.status_text = exchange.reason.empty()
                                       ? std::string(canonical_reason(hop->status))
                                       : exchange.reason;
            response.url = response_url(request.url);
            response.headers = std::move(exchange.headers);
            response.body = std::move(exchange.body);
            return response;
        }
        // redirects is 0 on the first request, so up to 20 redirects are followed. The 21st
        // redirect answer, seen when redirects == 20, fails.
        if (redirects == kMaxRedirects) {
            return fail("error following redirect for url (" + request.url.href() +
                        "): too many redirects");
        }
        auto target = scoped_url(hop->location, scope);
        if (!target) {
            return fail("error following redirect for url (" + request.url.href() +
                        "): " + target.error());
        }
        follow_redirect(request, hop->status, std::move(target.value()));
    }
}

} // namespace velomar::host::http
