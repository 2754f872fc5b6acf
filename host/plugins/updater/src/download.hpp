// HTTP GETs for the updater, over libcurl: the manifest into memory (it is small and bounded),
// the archive streamed into a file.
#pragma once

#include "velomar/host/result.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velomar::host::updater {

// What a download reports, in order: one start (with the announced length, if any), one chunk
// per block written to the file, and one end once the whole body is in. Called on the
// downloading thread.
struct DownloadProgress {
    std::function<void(std::optional<std::uint64_t> total)> on_start;
    std::function<void(std::size_t chunk)> on_chunk;
    std::function<void()> on_end;
};

inline constexpr std::size_t kManifestLimit = 1 << 20;

struct FetchRules {
    bool loopback_http = false;            // see check_update_url
    std::chrono::milliseconds deadline{0}; // the whole transfer, connection to last byte; 0: none
};

// The body of a 2xx answer. Fails on a URL that check_update_url refuses (redirects too must be
// https), no connection, an answer of 400 or more, a body (or an announced length) over `limit`
// bytes, the deadline, or `cancelled` becoming true (seen within a second).
Result<std::string> fetch_text(const std::string& url, std::size_t limit, const FetchRules& rules,
                               const std::atomic<bool>& cancelled);

// Writes the body to `fd` (from its current offset) as it arrives; never holds more than one
// block in memory. A body shorter than its announced length, or longer than `limit`, fails; so
// do the deadline and `cancelled`, as for fetch_text.
Result<std::uint64_t> download_to_file(const std::string& url, int fd, std::uint64_t limit,
                                       const FetchRules& rules, const DownloadProgress& progress,
                                       const std::atomic<bool>& cancelled);

} // namespace velomar::host::updater
