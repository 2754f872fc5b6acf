// Upload of one chunk file to a presigned URL by /usr/bin/curl.
#pragma once

#include "child_process.hpp"
#include "plugin_result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace mirvo::plugin {

inline constexpr const char* kCurlPath = "/usr/bin/curl";
inline constexpr const char* kUploadFailed = "Could not upload the mirvo chunk.";
// How long an upload may go without a byte sent or received, and how long its connection may take,
// before it fails: a presigned URL that never answers would otherwise hold the upload, and the
// stop that waits for it, for as long as the connection lives.
inline constexpr std::chrono::seconds kUploadStallBound{60};

struct UploadRequest {
    std::string local_ref;
    std::uint32_t index = 0;
    std::string url;
    std::string content_type;
};

// True when `url` begins with "http://" or "https://", the scheme in any letter case.
bool is_http_url(std::string_view url);

// One PUT of chunk-NNN.m4a of the recording with the given Content-Type. The URL and the path
// are handed to curl only; nothing is printed. A transfer that stalls for `stall` fails (curl
// measures its speed over a few seconds, so it ends some seconds after that).
Result<void> upload_chunk_with_curl(const Result<std::filesystem::path>& listens,
                                    const UploadRequest& request, ProcessLauncher& launcher,
                                    const std::string& curl = kCurlPath,
                                    std::chrono::seconds stall = kUploadStallBound);

} // namespace mirvo::plugin
