// Mounts of a test's own, to make faults of the file system happen even for root: a small tmpfs
// that can be filled, and a read-only view of a folder. The calling thread (and every thread it
// starts afterwards) moves into a private mount namespace, so nothing is seen outside the test and
// everything goes with the process. Where mounting is not allowed the test skips itself.
#pragma once

#include <filesystem>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>

namespace mirvo::test {

// True once the calling thread runs in a mount namespace of its own; false where that is not
// allowed (no CAP_SYS_ADMIN).
inline bool enterPrivateMounts() {
    static const bool entered = ::unshare(CLONE_NEWNS) == 0 &&
                                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return entered;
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
        return enterPrivateMounts() &&
               remember(folder, ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()));
    }

    // The folder, as it is, made read-only.
    bool readOnly(const std::filesystem::path& folder) {
        if (!enterPrivateMounts() ||
            !remember(folder, ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr))) {
            return false;
        }
        return ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                       nullptr) == 0;
    }

    void release() {
        if (!target_.empty()) {
            ::umount2(target_.c_str(), MNT_DETACH);
            target_.clear();
        }
    }

private:
    bool remember(const std::filesystem::path& folder, int rc) {
        if (rc == 0) {
            target_ = folder;
        }
        return rc == 0;
    }
    std::filesystem::path target_;
};

} // namespace mirvo::test

// Skips the test, visibly, where the mount cannot be made.
#define MIRVO_MOUNT_OR_SKIP(made)                                                                  \
    if (!(made)) {                                                                                 \
        GTEST_SKIP() << "mounts need CAP_SYS_ADMIN (run the tests as root)";                       \
    }
