// POSIX file helpers: the one descriptor holder, and for the session file whole reads of a small
// regular file and the replacement of a file that never writes through what stands at its path.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

namespace mirvo::plugin {

// Owns one open descriptor (negative: none) and closes it.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The whole file, or nothing when it cannot be opened or read. Only a regular file of at most
// `limit` bytes counts: a link is not followed, and a FIFO or a device at the path neither blocks
// the read nor feeds it without end.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit);

// Writes `text` into a fresh file (0600, created exclusively) beside `path` and renames it over
// `path` once it is whole and on disk, with the folder locked so that writers take turns (other
// threads and other processes alike). A failure or a crash leaves the old file as it was, and
// whatever stood at the path (a link included) is replaced, never written through. nullopt, or
// the system's text.
std::optional<std::string> replace_file(const std::filesystem::path& path, const std::string& text);

} // namespace mirvo::plugin
