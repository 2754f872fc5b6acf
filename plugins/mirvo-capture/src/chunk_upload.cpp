#include "chunk_upload.hpp"

#include "chunk_scan.hpp"
#include "file_info.hpp"
#include "local_ref.hpp"

#include <string>
#include <vector>

namespace mirvo::plugin {
namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

// curl expands "[..]" and "{..}" in a URL into several transfers, and control characters
// have no place in one; a presigned URL percent-encodes all of them.
bool is_plain_url(std::string_view url) {
    for (const char c : url) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7F || c == '[' || c == ']' || c == '{' || c == '}') {
            return false;
        }
    }
    return true;
}

// A line break would start header lines of its own; a NUL would cut the argument.
bool is_plain_header_value(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

} // namespace

bool is_http_url(std::string_view url) {
    return starts_with_ignoring_case(url, "http://") || starts_with_ignoring_case(url, "https://");
}

Result<void> upload_chunk_with_curl(const Result<std::filesystem::path>& listens,
                                    const UploadRequest& request, ProcessLauncher& launcher,
                                    const std::string& curl, std::chrono::seconds stall) {
    if (!listens) {
        return fail(listens.error());
    }
    const auto local_ref = validate_local_ref(request.local_ref);
    if (!local_ref) {
        return fail(local_ref.error());
    }
    // A reference with an inner NUL would name another path once cut for the system.
    if (local_ref->find('\0') != std::string::npos) {
        return fail("No local chunk file.");
    }
    const std::filesystem::path chunk =
        listens.value() / local_ref.value() / chunk_file_name(request.index);
    if (!is_regular_file_following(chunk)) {
        return fail("No local chunk file.");
    }
    if (!is_http_url(request.url)) {
        return fail(kUploadFailed);
    }
    if (!is_plain_url(request.url) || !is_plain_header_value(request.content_type)) {
        return fail(kUploadFailed);
    }
    const std::string bound = std::to_string(stall.count());
    // Below one byte a second for the bound is no progress at all, the wait for the answer
    // included; the connect phase (name, TCP, TLS) has its own bound.
    const std::vector<std::string> arguments = {"-sS",
                                                "-f",
                                                "--connect-timeout",
                                                bound,
                                                "--speed-limit",
                                                "1",
                                                "--speed-time",
                                                bound,
                                                "-X",
                                                "PUT",
                                                "-H",
                                                "Content-Type: " + request.content_type,
                                                "--data-binary",
                                                "@" + chunk.native(),
                                                request.url};
    const auto exited = launcher.run(curl, arguments);
    if (!exited) {
        return fail(exited.error());
    }
    if (!exited.value()) {
        return fail(kUploadFailed);
    }
    return {};
}

} // namespace mirvo::plugin
