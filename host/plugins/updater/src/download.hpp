// HTTP GETs for the updater, over libcurl: the manifest into memory (it is small and bounded),
// the archive streamed into a file.
#pragma once

#include "velomar/host/result.hpp"

#include <atomic>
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

// The body of a 2xx answer. Fails on a URL that check_update_url refuses (redirects too must be
// https), no connection, an answer of 400 or more, or a body over `limit` bytes.
Result<std::string> fetch_text(const std::string& url, std::size_t limit,
                               const std::atomic<bool>& cancelled);

// Writes the body to `fd` (from its current offset) as it arrives; never holds more than one
// block in memory. A body shorter than its announced length, or longer than `limit`, fails.
Result<std::uint64_t> download_to_file(const std::string& url, int fd, std::uint64_t limit,
                                       const DownloadProgress& progress,
                                       const std::atomic<bool>& cancelled);

} // namespace velomar::host::updater
