// The update manifest: which version is offered for this platform, where its archive lies and
// the archive's minisign signature.
//
//   {"version": "1.15.0", "notes": "...", "pub_date": "2026-01-01T00:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../Velomar.app.tar.gz",
//                                   "signature": "<minisign signature>"}}}
#pragma once

#include "velomar/host/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velomar::host::updater {

inline constexpr std::string_view kPlatform = "linux-x86_64";

struct UpdateOffer {
    std::string version;
    std::string notes;    // empty when the manifest has none
    std::string pub_date; // as written; empty when absent
    std::string url;      // the archive's https (or loopback http) URL
    std::string signature;
};

// https anywhere; plain http only for loopback hosts (localhost, 127.0.0.0/8, ::1), and only when
// `loopback_http` (builds for development). Checked on the parsed URL, never on its text.
Result<void> check_update_url(std::string_view url, bool loopback_http);

// Reads a manifest and compares its version with the running one: an offer only when the
// manifest's version is newer by semver precedence, none when it is older or equal. A manifest
// that is not JSON, whose version is not semver, or that lacks this platform's entry fails.
Result<std::optional<UpdateOffer>>
read_manifest(std::string_view json_text, std::string_view current_version, bool loopback_http);

} // namespace velomar::host::updater
