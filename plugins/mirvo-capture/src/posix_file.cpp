/*
 * Holds the POSIX file helpers. read_regular_file loads a small regular file in one pass.
 * replace_file writes a sibling scratch file under an exclusive lock on the parent folder, forces
 * it to disk, and renames it over the target. ScratchFile removes that sibling unless the rename
 * succeeded.
 */
#include "posix_file.hpp"

#include "system_text.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace mirvo::plugin {
namespace {

// A scratch file that is removed again unless it was renamed into place.
class ScratchFile {
public:
    explicit ScratchFile(std::string path) : path_(std::move(path)) {}
    ~ScratchFile() {
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    // Called only after a successful rename, since the scratch name then no longer exists.
    void keep() { path_.clear(); }

private:
    std::string path_;
};

bool write_all(int fd, const std::string& text) {
    std::size_t written = 0;
    // write may accept only part of the buffer, so the loop continues from the offset already
    // written.
    while (written < text.size()) {
        const ssize_t put = ::write(fd, text.data() + written, text.size() - written);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            // errno is left as the failed write set it, for the caller to report.
            return false;
        }
        written += static_cast<std::size_t>(put);
    }
    return true;
}

} // namespace

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. O_NOFOLLOW makes a link at
    // the final component fail to open.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uintmax_t>(info.st_size) > limit) {
        return std::nullopt;
    }
    std::string bytes;
    // One byte more than the limit, so a file that grew past `limit` after fstat shows up as an
    // overlong read.
    std::vector<char> chunk(limit + 1);
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
        if (got == 0) {
            return bytes;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        bytes.append(chunk.data(), static_cast<std::size_t>(got));
        // Refuses growth after fstat rather than returning a truncated text.
        if (bytes.size() > limit) {
            return std::nullopt;
        }
    }
}

std::optional<std::string> replace_file(const std::filesystem::path& path,
                                        const std::string& text) {
    // Every call locks its own descriptor of the folder, so other threads and processes wait alike.
    FileDescriptor folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        return system_text(errno);
    }
    // The lock is held until `folder` closes on return, which serialises whole replacements.
    while (::flock(folder.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            return system_text(errno);
        }
    }
    std::string scratch_path = path.string() + ".XXXXXX";
    // mkostemp replaces XXXXXX in place and creates the file exclusively, so it never opens
    // something already at that name.
    FileDescriptor file(::mkostemp(scratch_path.data(), O_CLOEXEC));
    if (file.get() < 0) {
        return system_text(errno);
    }
    ScratchFile scratch(scratch_path);
    // The chain stops at the first failing step, and errno from that step is what gets reported.
    // fsync runs before rename, so the new name never shows unwritten contents.
    if (::fchmod(file.get(), 0600) != 0 || !write_all(file.get(), text) ||
        ::fsync(file.get()) != 0 || ::rename(scratch_path.c_str(), path.c_str()) != 0) {
        return system_text(errno);
    }
    scratch.keep();
    (void)::fsync(folder.get());
    return std::nullopt;
}

} // namespace mirvo::plugin
