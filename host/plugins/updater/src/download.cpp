/*
 * Runs the updater's HTTP GETs through libcurl and turns curl's outcomes into readable failures.
 * fetch_text and download_to_file each fill a Transfer with a byte limit, the cancel flag and a
 * sink, then call perform. perform checks the URL, sets up a handle whose write, header and
 * progress callbacks all share that Transfer, and runs it on the calling thread. fetch_text's sink
 * appends to a string. download_to_file's sink writes to the descriptor and reports progress, and
 * its header hook checks the announced length.
 */
#include "download.hpp"

#include "manifest.hpp"

#include <cerrno>
#include <cstring>
#include <curl/curl.h>
#include <memory>
#include <unistd.h>

namespace velomar::host::updater {
namespace {

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// State shared by the caller and the three curl callbacks during one perform. The flags record why
// a callback stopped curl, since curl by itself reports only a write error. received counts the
// bytes the sink accepted.
struct Transfer {
    const std::atomic<bool>* cancelled = nullptr;
    std::uint64_t limit = 0;
    std::uint64_t received = 0;
    bool over_limit = false;
    bool write_failed = false;
    int write_errno = 0;
    std::function<bool(const char*, std::size_t)> sink;
};

// Returning fewer bytes than given makes curl abort, so 0 both stops the transfer and leaves the
// reason in a flag. With a limit of 1,048,576, 1,048,000 received and a 1,000-byte block, the
// block is refused and received stays 1,048,000.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (transfer.received + length > transfer.limit) {
        transfer.over_limit = true;
        return 0;
    }
    if (!transfer.sink(data, length)) {
        transfer.write_failed = true;
        return 0;
    }
    transfer.received += length;
    return length;
}

// Curl calls this while the transfer runs, and a nonzero return aborts it. perform then reports
// the cancel by reading the flag again.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->cancelled->load() ? 1 : 0;
}

// Runs one GET; `on_headers` is called once the final 2xx header block is in.
Result<void> perform(const std::string& url, const FetchRules& rules, Transfer& transfer,
                     const std::function<void(CURL*)>& on_headers) {
    if (auto allowed = check_update_url(url, rules.loopback_http); !allowed) {
        return allowed;
    }
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        return fail("Could not start the update download.");
    }
    struct HeaderState {
        CURL* curl;
        const std::function<void(CURL*)>* on_headers;
        const Transfer* transfer;
    } headers{curl.get(), &on_headers, &transfer};
    // The unary plus turns the captureless lambda into a plain function pointer for
    // curl_easy_setopt's variadic argument. A line of only CR or LF ends a header block, a
    // redirect's included, so the status is read at each end and on_headers runs only after a 2xx
    // block. Returning 0 once on_headers has set over_limit stops the transfer before any body
    // byte.
    const auto on_header = +[](char* data, std::size_t size, std::size_t count, void* user) {
        const std::size_t length = size * count;
        auto& state = *static_cast<HeaderState*>(user);
        if (length <= 2 && (length == 0 || data[0] == '\r' || data[0] == '\n')) {
            long status = 0;
            curl_easy_getinfo(state.curl, CURLINFO_RESPONSE_CODE, &status);
            if (status >= 200 && status < 300 && *state.on_headers) {
                (*state.on_headers)(state.curl);
            }
        }
        return state.transfer->over_limit ? std::size_t{0} : length;
    };
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, rules.loopback_http ? "http,https" : "https");
    // A redirect leaves loopback only for https.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    // An answer of 400 or more fails with CURLE_HTTP_RETURNED_ERROR, and its body never reaches
    // on_write.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    // A stalled server ends the transfer instead of holding it for ever.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    // A server that drips, or a network that stalls the connection, meets the deadline.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(rules.deadline.count()));
    // An announced length over the bound ends the transfer at the headers.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.limit));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &headers);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    // Without this, curl never calls on_progress and a cancel goes unseen during the transfer.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    const CURLcode code = curl_easy_perform(c);
    if (code == CURLE_OK) {
        return {};
    }
    // The order picks the message when several causes hold at once. A cancel is reported as such
    // whatever code curl returned, and the flags are read before the codes they cause.
    if (transfer.cancelled->load()) {
        return fail("The update download was cancelled.");
    }
    if (transfer.over_limit || code == CURLE_FILESIZE_EXCEEDED) {
        return fail("The update is larger than allowed.");
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
        return fail("The update server did not answer in time.");
    }
    if (transfer.write_failed) {
        return fail(std::string("Could not write the update: ") +
                    std::strerror(transfer.write_errno));
    }
    if (code == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        return fail("The update server answered HTTP " + std::to_string(status) + ".");
    }
    if (code == CURLE_PARTIAL_FILE) {
        return fail("The update download ended early.");
    }
    return fail(std::string("Could not reach the update server: ") + curl_easy_strerror(code));
}

} // namespace

// Collects the body in memory. There is no header hook here, but an announced length over limit is
// still stopped at the headers by CURLOPT_MAXFILESIZE_LARGE.
Result<std::string> fetch_text(const std::string& url, std::size_t limit, const FetchRules& rules,
                               const std::atomic<bool>& cancelled) {
    std::string body;
    Transfer transfer;
    transfer.cancelled = &cancelled;
    transfer.limit = limit;
    transfer.sink = [&body](const char* data, std::size_t length) {
        body.append(data, length);
        return true;
    };
    if (auto done = perform(url, rules, transfer, nullptr); !done) {
        return fail(done.error());
    }
    return body;
}

Result<std::uint64_t> download_to_file(const std::string& url, int fd, std::uint64_t limit,
                                       const FetchRules& rules, const DownloadProgress& progress,
                                       const std::atomic<bool>& cancelled) {
    Transfer transfer;
    transfer.cancelled = &cancelled;
    transfer.limit = limit;
    std::optional<std::uint64_t> announced;
    bool started = false;
    // Fires on_start at most once and keeps the announced length for the check after the transfer.
    const auto start = [&](std::optional<std::uint64_t> total) {
        if (!started) {
            started = true;
            announced = total;
            if (progress.on_start) {
                progress.on_start(total);
            }
        }
    };
    // Loops over short writes and EINTR, and a write that returns 0 fails as EIO. on_chunk follows
    // each write call, so a 16 KiB block written as 10 KiB and then 6 KiB gives two chunks.
    transfer.sink = [&](const char* data, std::size_t length) {
        while (length > 0) {
            const ssize_t n = write(fd, data, length);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                transfer.write_errno = n < 0 ? errno : EIO;
                return false;
            }
            if (progress.on_chunk) {
                progress.on_chunk(static_cast<std::size_t>(n));
            }
            data += n;
            length -= static_cast<std::size_t>(n);
        }
        return true;
    };
    // Curl gives -1 for an unknown length. A known length over limit sets over_limit instead of
    // starting, so on_start never fires and the header callback's 0 ends the transfer.
    const auto on_headers = [&](CURL* curl) {
        curl_off_t length = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length >= 0 && static_cast<std::uint64_t>(length) > limit) {
            transfer.over_limit = true;
            return;
        }
        start(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                          : std::nullopt);
    };
    if (auto done = perform(url, rules, transfer, on_headers); !done) {
        return fail(done.error());
    }
    if (transfer.over_limit) {
        return fail("The update is larger than allowed.");
    }
    // A body that differs from its announced length fails, for example 900 bytes received of 1,000
    // announced.
    if (announced && *announced != transfer.received) {
        return fail("The update download ended early.");
    }
    // Makes on_start precede on_end, with no total, when no 2xx header block started it. Otherwise
    // the started guard makes it a no-op.
    start(std::nullopt);
    if (progress.on_end) {
        progress.on_end();
    }
    return transfer.received;
}

} // namespace velomar::host::updater
