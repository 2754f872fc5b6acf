// Reopening the application after this process has ended: a detached /bin/sh script waits for
// this process to go, then execs the bundle's launcher.
#pragma once

#include "velomar/host/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace velomar::shell {

using host::Result;

inline constexpr const char* kNoBundleText =
    "Could not find the Velomar.app bundle from the current executable";

// The executable's own path, then each folder above it, nearest first: the first whose last
// component ends in ".app" (lower case; a name whose only dot leads has no extension).
std::optional<std::filesystem::path> find_app_bundle(const std::filesystem::path& executable);

// The text in single quotes for /bin/sh, each "'" written as '\''. Invalid UTF-8 becomes U+FFFD.
std::string shell_quote(std::string_view text);

// The one-line /bin/sh script that waits for `pid` to be gone, then 1.5 s, puts back the bundle
// that an update killed half way left aside (when the bundle is missing), then execs `launcher`.
std::string relaunch_script(pid_t pid, const std::filesystem::path& launcher);

// Finds the bundle above the running executable and starts the script for this process, detached:
// its own process group, standard streams on the null device, no other descriptor inherited,
// not waited for.
Result<void> schedule_app_relaunch();

} // namespace velomar::shell
