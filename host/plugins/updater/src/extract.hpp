// Unpacks an update archive (.tar.gz of the bundle folder) with libarchive, with our own checks on
// every entry before anything of it is written.
#pragma once

#include "velomar/host/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace velomar::host::updater {

struct ExtractLimits {
    std::uint64_t max_bytes = 4ull << 30; // sum of the regular files' sizes
    std::uint64_t max_entries = 200'000;
    // Components of a member path, the bundle folder's own included. The bundle goes three deep,
    // libraries' trees a bundle might ship (lib/x86_64-linux-gnu/gdk-pixbuf-2.0/2.10.0/loaders)
    // seven; each entry's checks cost a few system calls a level, under the update lock.
    std::size_t max_depth = 32;
};

// Extracts the archive read from `fd` (from its current offset) into `destination`, an empty
// folder. Every entry must lie under `top` (the bundle folder's name), at most `max_depth` deep:
// no absolute path, no "..", no device, FIFO or socket; a symbolic link must be relative, with
// ".." only at its start and landing inside `top`; a hard link must name a file or link unpacked
// before it. Each entry is judged against what is on disk when it comes: none may pass through a
// link, nor replace a link or a folder (a folder may be named again). The first refused entry
// fails the whole extraction; what was written by then stays in `destination` for the caller to
// remove.
Result<void> extract_archive(int fd, const std::filesystem::path& destination,
                             const std::string& top, const ExtractLimits& limits);

} // namespace velomar::host::updater
