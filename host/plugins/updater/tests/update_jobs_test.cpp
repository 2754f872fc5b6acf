// Two jobs on one bundle, and a job killed between its steps. The swap's system calls are
// delayed, failed or cut short by this binary's own rename and renameat2, which stand before the
// C library's.
#include "install.hpp"
#include "update_fixtures.hpp"

#include <csignal>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using RenameHook = std::function<int(const char*, const char*)>;
// When set, this hook replaces every `rename` the process makes. `TearDown` clears it so that
// later tests get the real call.
RenameHook rename_hook;
RenameHook exchange_hook; // renameat2 with RENAME_EXCHANGE, from AT_FDCWD

// Looks up the next `rename` after this binary's own, which is the C library's, once. Calling
// `rename` here would only re-enter the hook.
int real_rename(const char* from, const char* to) {
    using Real = int (*)(const char*, const char*);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "rename"));
    return real(from, to);
}

int real_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    using Real = int (*)(int, const char*, int, const char*, unsigned);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "renameat2"));
    return real(from_dir, from, to_dir, to, flags);
}

} // namespace

// Defined in the test binary with C linkage, so the installer's calls reach it first. With no hook
// set, it passes straight through.
extern "C" int rename(const char* from, const char* to) noexcept {
    return rename_hook ? rename_hook(from, to) : real_rename(from, to);
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned flags) noexcept {
    // Only exchanges are diverted. The hook receives just the two paths, so `exchange` resolves
    // them from the current directory.
    if (exchange_hook && flags == RENAME_EXCHANGE) {
        return exchange_hook(from, to);
    }
    return real_renameat2(from_dir, from, to_dir, to, flags);
}

namespace velomar::host::updater {
namespace {

namespace fs = std::filesystem;

// Runs the real atomic swap, for hooks that delay an exchange instead of replacing it.
int exchange(const char* from, const char* to) {
    return real_renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE);
}

// Fails the way a file system without RENAME_EXCHANGE would, with EINVAL.
int refuse_exchange(const char*, const char*) {
    errno = EINVAL;
    return -1;
}

// Lists every entry at any depth, relative to the folder, so stray lock, temporary or download
// files show up in a comparison.
std::set<std::string> listing(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        names.insert(entry.path().lexically_relative(folder).string());
    }
    return names;
}

// `kBundleOnly` is the tree `SetUp` leaves behind; `kBundleB` is the tree a successful install of
// the archive must leave.
const std::set<std::string> kBundleOnly = {"Velomar.app", "Velomar.app/velomar"};
const std::set<std::string> kBundleB = {"Velomar.app", "Velomar.app/velomar", "Velomar.app/lib",
                                        "Velomar.app/current", "Velomar.app/lib/data.txt"};

class UpdateJobs : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bundle);
        test::write_text(bundle / "velomar", "version A");
        test::write_archive(archive_path, test::bundle_entries("version B"));
        signature = read_signature(test::sign_file(key, archive_path, true)).value();
    }
    // The hooks may capture a finished test's locals by reference, so they must not outlive that
    // test.
    void TearDown() override {
        rename_hook = nullptr;
        exchange_hook = nullptr;
    }

    Result<void> install() const {
        // A fresh descriptor is opened for every attempt and closed whatever the result.
        const int fd = open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
        auto done = install_update(fd, signature, read_public_key(test::key_setting(key)).value(),
                                   {bundle, "velomar", "2.0.0", {}});
        close(fd);
        return done;
    }

    std::string version() const { return test::read_text(bundle / "velomar"); }

    test::TempDir dir;
    fs::path root = dir.path / "apps";
    fs::path bundle = root / "Velomar.app";
    fs::path archive_path = dir.path / "update.tar.gz";
    test::MinisignKey key = test::make_key();
    Signature signature;
};

// An install held at its swap: a second download or install is refused, and the first one still
// puts a whole bundle in place.
TEST_F(UpdateJobs, ASecondJobIsRefusedWhileAnInstallSwaps) {
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    // The hook signals `entered` and then blocks inside the swap until `release` is set, keeping
    // the first install's lock held.
    exchange_hook = [&](const char* from, const char* to) {
        entered.set_value();
        released.wait();
        return exchange(from, to);
    };
    // Starts as a failure, so an install thread that never assigns `first` still fails the test.
    Result<void> first = fail("not run");
    std::thread installing([&] { first = install(); });
    entered.get_future().wait();

    const auto download = UpdateLock::take(bundle);
    ASSERT_FALSE(download);
    EXPECT_EQ(download.error(), "Another update is being downloaded or installed.");
    const auto second = install();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Another update is being downloaded or installed.");

    // Joining before reading `first` makes the thread's assignment visible here.
    release.set_value();
    installing.join();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(version(), "#!/bin/sh\necho version B\n");
    EXPECT_EQ(listing(root), kBundleB);
}

// Another process's downloaded archive stays through this job's clean-up while that process
// runs, and goes once it has ended.
TEST_F(UpdateJobs, TheCleanUpRemovesOnlyWhatNoRunningJobHolds) {
    // `up` carries the child's download path to the parent; `down` keeps the child alive until the
    // parent has checked that path.
    int up[2], down[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(down), 0);
    const pid_t child = fork();
    if (child == 0) {
        std::optional<DownloadFile> file;
        {
            // The lock is released at the end of this block while the download file lives on, so
            // the parent can take the lock while the child's file still exists.
            auto lock = UpdateLock::take(bundle);
            auto made = lock ? DownloadFile::create(lock.value()) : fail(lock.error());
            if (!made) {
                // Exit code 3 marks a failed lock or file creation; the parent's check on exit
                // status 0 catches it.
                _exit(3);
            }
            file.emplace(std::move(made.value()));
        }
        const std::string path = file->path().string();
        (void)!write(up[1], path.data(), path.size());
        close(up[1]);
        char go = 0;
        (void)!read(down[0], &go, 1);
        _exit(0); // killed, as it were: nothing removes the file
    }
    close(up[1]);
    close(down[0]);
    std::string path(4096, '\0');
    // A single read is taken as the whole path.
    const ssize_t n = read(up[0], path.data(), path.size());
    close(up[0]);
    ASSERT_GT(n, 0);
    path.resize(static_cast<std::size_t>(n));
    {
        // Taking the lock runs the clean-up, yet the file of a living process must survive it.
        auto lock = UpdateLock::take(bundle);
        ASSERT_TRUE(lock) << lock.error();
        EXPECT_TRUE(fs::exists(path));
    }
    (void)!write(down[1], "x", 1);
    close(down[1]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child's exit alone does not remove the file; only the next lock does.
    EXPECT_TRUE(fs::exists(path));
    {
        auto lock = UpdateLock::take(bundle);
        ASSERT_TRUE(lock) << lock.error();
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(listing(root), kBundleOnly);
}

// Where the file system refuses the exchange, the old bundle goes aside and the new one in; a
// process killed between the two leaves the old one aside, and the next job puts it back.
TEST_F(UpdateJobs, AKillBetweenTheRenamesLeavesTheOldBundleToPutBack) {
    const pid_t child = fork();
    if (child == 0) {
        // The hooks are set in the child only, so the parent's renames stay real.
        exchange_hook = refuse_exchange;
        // The first rename runs for real. The second kills the process before it runs, so the old
        // bundle is aside and the new one is not yet in.
        rename_hook = [calls = 0](const char* from, const char* to) mutable {
            if (++calls == 2) {
                raise(SIGKILL);
            }
            return real_rename(from, to);
        };
        (void)install();
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Death by SIGKILL proves the second rename was reached, rather than the install finishing or
    // failing early.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_FALSE(fs::exists(bundle));
    EXPECT_EQ(test::read_text(root / ".Velomar.app.previous" / "velomar"), "version A");

    // Taking the lock puts the set-aside bundle back.
    auto lock = UpdateLock::take(bundle);
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_EQ(version(), "version A");
    std::set<std::string> expected = kBundleOnly;
    // The lock is still held here, so its file is listed too.
    expected.insert(".Velomar.app.lock");
    EXPECT_EQ(listing(root), expected);
}

TEST_F(UpdateJobs, WithoutTheExchangeABundleIsInPlaceAfterEveryOutcome) {
    exchange_hook = refuse_exchange;
    // The first rename succeeds and the second fails with EIO, so the install must put the old
    // bundle back.
    rename_hook = [calls = 0](const char* from, const char* to) mutable {
        if (++calls == 2) {
            errno = EIO;
            return -1;
        }
        return real_rename(from, to);
    };
    const auto failed = install();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Could not replace the application: Input/output error.");
    EXPECT_EQ(version(), "version A");
    EXPECT_EQ(listing(root), kBundleOnly);

    // The exchange is still refused, so this install goes through two real renames.
    rename_hook = nullptr;
    const auto done = install();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(version(), "#!/bin/sh\necho version B\n");
    EXPECT_EQ(listing(root), kBundleB);
}

// Not as root, which may remove what it cannot write: the old bundle has a folder made read-only,
// and the install run as "nobody" still removes all of it.
TEST_F(UpdateJobs, AReadOnlyFolderOfTheOldBundleIsRemovedToo) {
    fs::create_directories(bundle / "locked" / "inner");
    test::write_text(bundle / "locked" / "inner" / "file", "old");
    // Lets "nobody" reach and read the archive under the temporary folder.
    fs::permissions(dir.path, fs::perms(0755));
    fs::permissions(archive_path, fs::perms(0644));
    if (geteuid() == 0) {
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            // Run as root, the tree is handed to uid and gid 65534 so that the lowered process
            // owns it. `lchown` does not follow symbolic links.
            ASSERT_EQ(lchown(entry.path().c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(chown(root.c_str(), 65534, 65534), 0);
    }
    // After this, the file under "inner" can be removed only once write permission is given back
    // to "inner", and "inner" only once "locked" is writable.
    fs::permissions(bundle / "locked" / "inner", fs::perms(0555));
    fs::permissions(bundle / "locked", fs::perms(0555));
    const pid_t child = fork();
    if (child == 0) {
        // The group is changed before the user, since after `setuid` the process can no longer
        // change its group. Exit codes 3 and 4 tell a failed drop from a failed install.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(3);
        }
        _exit(install() ? 0 : 4);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(listing(root), kBundleB);
}

} // namespace
} // namespace velomar::host::updater
