// Mounts of a test's own, to make faults of the file system happen even for root: a small tmpfs
// that can be filled, and a read-only view of a folder. The calling thread (and every thread it
// starts afterwards) moves into a private mount namespace, so nothing is seen outside the test and
// everything goes with the process. Where that cannot be had the test skips itself, saying why.
#pragma once

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>

namespace mirvo::test {

// Why the last mount of a test could not be made, for its skip.
inline std::string& mountFailure() {
    static std::string text;
    return text;
}

inline bool mountFailed(std::string text) {
    mountFailure() = std::move(text);
    return false;
}

// The mount point, as this process's root sees it, of the mount that holds path; none when that
// mount lies outside this root (a chroot whose own "/" is a folder of a bigger mount).
inline std::optional<std::filesystem::path> mountPointOf(const std::filesystem::path& path) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &st) != 0 ||
        (st.stx_mask & STATX_MNT_ID) == 0) {
        return std::nullopt;
    }
    std::ifstream mountinfo("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mountinfo, line)) {
        std::istringstream fields(line);
        std::uint64_t id = 0;
        std::string parent, device, root, point;
        if (fields >> id >> parent >> device >> root >> point && id == st.stx_mnt_id) {
            // The kernel writes blanks, tabs, newlines and backslashes as octal escapes.
            std::string plain;
            for (std::size_t i = 0; i < point.size(); ++i) {
                if (point[i] == '\\' && i + 3 < point.size()) {
                    plain += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
                    i += 3;
                } else {
                    plain += point[i];
                }
            }
            return std::filesystem::path(plain);
        }
    }
    return std::nullopt;
}

// True once the calling thread runs in a mount namespace of its own in which mounts made on folder
// show nowhere else. The namespace's copies of shared mounts would pass new mounts on to the
// machine's, so the one that holds folder is made private: all of them at once from "/", or, where
// "/" is no mount point (a chroot), the one that holds folder, when this root can see it.
inline bool enterPrivateMounts(const std::filesystem::path& folder) {
    static const int unshared = ::unshare(CLONE_NEWNS) == 0 ? 0 : errno;
    static const int rootPrivate =
        unshared == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ? errno
                                                                                           : 0;
    if (unshared != 0) {
        return mountFailed(unshared == EPERM ? "mounts need CAP_SYS_ADMIN (run the tests as root)"
                                             : std::string("no mount namespace of its own: ") +
                                                   std::strerror(unshared));
    }
    if (rootPrivate == 0) {
        return true;
    }
    const auto point = mountPointOf(folder);
    if (!point) {
        return mountFailed("\"/\" is not a mount point (" +
                           std::string(std::strerror(rootPrivate)) + ") and " + folder.string() +
                           " lies on a mount outside this root, whose propagation cannot be made "
                           "private from here (mount a file system, e.g. a tmpfs, on the "
                           "temporary folder to run this test)");
    }
    if (::mount(nullptr, point->c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        const int error = errno;
        return mountFailed("the mount on " + point->string() +
                           " cannot be made private: " + std::strerror(error));
    }
    return true;
}

// A mount over an existing folder, undone by release() or the destructor.
class PrivateMount {
public:
    PrivateMount() = default;
    ~PrivateMount() { release(); }
    PrivateMount(const PrivateMount&) = delete;
    PrivateMount& operator=(const PrivateMount&) = delete;

    // A tmpfs of `bytes` over folder.
    bool tmpfs(const std::filesystem::path& folder, std::size_t bytes) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        return enterPrivateMounts(folder) &&
               remember(folder, ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()));
    }

    // The folder, as it is, made read-only.
    bool readOnly(const std::filesystem::path& folder) {
        if (!enterPrivateMounts(folder) ||
            !remember(folder, ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr))) {
            return false;
        }
        if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
            0) {
            const int error = errno;
            return mountFailed("a read-only remount of " + folder.string() + ": " +
                               std::strerror(error));
        }
        return true;
    }

    void release() {
        if (!target_.empty()) {
            ::umount2(target_.c_str(), MNT_DETACH);
            target_.clear();
        }
    }

private:
    bool remember(const std::filesystem::path& folder, int rc) {
        if (rc != 0) {
            const int error = errno;
            return mountFailed("a mount on " + folder.string() + ": " + std::strerror(error));
        }
        target_ = folder;
        return true;
    }
    std::filesystem::path target_;
};

} // namespace mirvo::test

// Skips the test, visibly and with the reason, where the mount cannot be made.
#define MIRVO_MOUNT_OR_SKIP(made)                                                                  \
    if (!(made)) {                                                                                 \
        GTEST_SKIP() << ::mirvo::test::mountFailure();                                             \
    }
