/*
 * Keeps update jobs on one bundle apart with an exclusive, non-blocking flock on a hidden lock
 * file beside it, and clears what killed jobs left there. UpdateLock::take resolves the bundle's
 * folder, opens or creates the lock file and locks it, and opens again when the locked file is no
 * longer the one at the path, because a holder unlinks the file in its destructor before the
 * descriptor closes. Once the lock is held, it puts back a bundle left aside, then removes the
 * scratch entries and the kept previous bundle whose own flock it can take. OwnedFd closes its
 * descriptor once; a move leaves -1 behind.
 */
#include "update_lock.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace velomar::host::updater {
namespace {

namespace fs = std::filesystem;

// For folder "/apps" and name "A.app" this gives "/apps/.A.app.lock".
fs::path lock_path(const fs::path& folder, const std::string& name) {
    return folder / ("." + name + ".lock");
}

// The scratch names made beside the bundle: six characters after the dash.
bool is_scratch(const std::string& entry, const std::string& name) {
    for (const char* kind : {".download-", ".update-"}) {
        const std::string prefix = "." + name + kind;
        // For name "A.app" the download prefix ".A.app.download-" has 16 characters, so only
        // 22-character entries match; what the last six characters are is not checked.
        if (entry.size() == prefix.size() + 6 && entry.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

void make_owner_writable(const fs::path& path) {
    struct stat info {};
    // lstat does not follow links, so only real folders are changed and files keep their modes.
    if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return;
    }
    // Only owner read, write and search are added; masking with 07777 keeps the other bits as they
    // were, so 0555 becomes 0755.
    if ((info.st_mode & S_IRWXU) != S_IRWXU) {
        chmod(path.c_str(), (info.st_mode & 07777) | S_IRWXU);
    }
    std::error_code error;
    // The walk stops quietly at the first iteration error and leaves the rest as it is.
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        make_owner_writable(it->path());
    }
}

// A leftover goes only when no running job holds it; the caller holds the update lock, so no job
// is between making a scratch name and holding it.
void remove_leftovers(const fs::path& folder, const std::string& name) {
    // The previous copy counts as a leftover only while the bundle exists, because without the
    // bundle it may be the only copy left.
    const bool bundle_there = fs::exists(fs::symlink_status(folder / name));
    const std::string previous = previous_bundle_path(folder, name).filename().string();
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string entry = it->path().filename().string();
        if (!is_scratch(entry, name) && !(bundle_there && entry == previous)) {
            continue;
        }
        // O_NOFOLLOW makes a symlink fail with ELOOP instead of opening its target; O_NONBLOCK
        // keeps a fifo under a scratch name from blocking the open.
        OwnedFd fd(open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (fd.get() < 0) {
            if (errno == ELOOP) {
                unlink(it->path().c_str()); // a link under our name: the link goes, not its target
            }
            continue;
        }
        // A job that still runs holds its scratch's flock, so taking it fails and the entry stays;
        // the flock taken here is held through the removal and ends when fd closes.
        if (own_scratch(fd.get())) {
            remove_tree(it->path());
        }
    }
}

} // namespace

// The source keeps -1, so its destructor closes nothing.
OwnedFd::OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    // Without this check a self-move would close the descriptor and then keep its stale number.
    if (this != &other) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

OwnedFd::~OwnedFd() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

std::string system_text(int error) {
    // The system's message text, for example "Permission denied" for EACCES.
    return std::strerror(error);
}

Error unwritable(const fs::path& folder, int error) {
    return fail("Cannot write to the folder of the application (" + folder.string() +
                "): " + system_text(error) + ".");
}

fs::path previous_bundle_path(const fs::path& folder, const std::string& name) {
    return folder / ("." + name + ".previous");
}

void restore_bundle(const fs::path& folder, const std::string& name) {
    const fs::path bundle = folder / name;
    const fs::path previous = previous_bundle_path(folder, name);
    struct stat info {};
    // The copy goes back only when the bundle path is absent (ENOENT, not some other lstat
    // failure) and the copy is a real folder; a failed rename is ignored.
    if (lstat(bundle.c_str(), &info) != 0 && errno == ENOENT &&
        lstat(previous.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        rename(previous.c_str(), bundle.c_str());
    }
}

bool own_scratch(int fd) {
    // flock locks belong to the open file, so even a second open of the same entry in this process
    // is refused.
    return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

void remove_tree(const fs::path& path) {
    make_owner_writable(path);
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

Result<UpdateLock> UpdateLock::take(const fs::path& bundle) {
    std::error_code error;
    // Only absolute, not canonical, so the bundle keeps its own name even when it is a link.
    const fs::path absolute = fs::absolute(bundle, error);
    if (error) {
        return fail("Could not find the application bundle: " + error.message() + ".");
    }
    // Canonical, so libarchive's link guard sees no link in the folders above our own.
    const fs::path folder = fs::canonical(absolute.parent_path(), error);
    if (error) {
        return fail("Could not find the application bundle: " + error.message() + ".");
    }
    // For "/x/A.app" the name is "A.app".
    const std::string name = absolute.filename().string();
    const fs::path path = lock_path(folder, name);
    // The holder removes the file as it lets go, so a lock taken on a file no longer at the path
    // is taken again on the new one.
    for (;;) {
        // O_NOFOLLOW refuses a link planted at the lock path; mode 0644 applies only when the file
        // is created.
        OwnedFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (fd.get() < 0) {
            return unwritable(folder, errno);
        }
        if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) {
                return fail("Another update is being downloaded or installed.");
            }
            return fail("Could not lock the update: " + system_text(errno) + ".");
        }
        struct stat held {
        }, named{};
        // The lock is good only if the locked file is still the one at the path (same inode and
        // device); otherwise the loop opens the new file and locks again.
        if (fstat(fd.get(), &held) != 0 || stat(path.c_str(), &named) != 0 ||
            held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
            continue;
        }
        // Restoring first means remove_leftovers meets a bundle that is back in place and treats
        // the previous copy as a leftover only then.
        restore_bundle(folder, name);
        remove_leftovers(folder, name);
        return UpdateLock(std::move(fd), folder, name);
    }
}

UpdateLock::UpdateLock(UpdateLock&& other) noexcept
    : fd_(std::move(other.fd_)), folder_(std::move(other.folder_)), name_(std::move(other.name_)) {}

UpdateLock::~UpdateLock() {
    // The unlink runs before fd_ closes, since members are destroyed after this body, so a job
    // waiting on the old file sees the mismatch and retries; a moved-from lock holds -1 and
    // unlinks nothing.
    if (fd_.get() >= 0) {
        unlink(lock_path(folder_, name_).c_str());
    }
}

} // namespace velomar::host::updater
