// Finding the bundle, quoting its path, and the relaunch for real: a bundle whose path holds a
// quote, whose launcher writes a marker once the application that scheduled it is gone.
#include "relaunch.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>

// Needed for posix_spawn below, which hands this process's environment to the probe.
extern char** environ;

namespace velomar::shell {
namespace {

namespace fs = std::filesystem;

// Each case pairs an executable path with the bundle expected from it, or nullptr when none should
// be found. Together they require a whole path component that ends exactly in lower-case .app and
// has a non-empty stem, and they require the innermost of nested bundles.
TEST(FindAppBundle, takes_the_nearest_folder_with_the_lower_case_app_extension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/Velomar.app/velomar", "/opt/Velomar.app"},
        {"/opt/Velomar.app/bin/velomar-bin", "/opt/Velomar.app"},
        {"/a/Outer.app/b/Inner.app/bin/x", "/a/Outer.app/b/Inner.app"},
        {"/opt/Tool.app", "/opt/Tool.app"}, // the executable's own path counts first
        {"/opt/Velomar.APP/velomar", nullptr},
        {"/opt/.app/velomar", nullptr},
        {"/opt/Velomar.app.d/velomar", nullptr},
        {"/opt/Velomar.apps/velomar", nullptr},
        {"/usr/bin/velomar", nullptr},
        {"relative/Velomar.app/velomar", "relative/Velomar.app"},
    };
    // ASSERT stops at the first path that should have found a bundle but did not, before found is
    // dereferenced.
    for (const auto& [path, bundle] : cases) {
        auto found = find_app_bundle(path);
        if (bundle == nullptr) {
            EXPECT_FALSE(found.has_value()) << path;
        } else {
            ASSERT_TRUE(found.has_value()) << path;
            EXPECT_EQ(found->string(), bundle);
        }
    }
}

// The expected script ignores SIGHUP and polls every 0.2 s while kill -0 still finds the pid, then
// waits another 1.5 s. It moves the .previous copy back only when the bundle is missing and the
// copy exists, then execs the launcher. Each single quote in a path is written as '\'' so sh reads
// it literally.
TEST(RelaunchScript, quotes_the_launcher_for_sh_and_waits_for_this_process) {
    EXPECT_EQ(shell_quote("/x/it's.app"), "'/x/it'\\''s.app'");
    EXPECT_EQ(shell_quote("plain"), "'plain'");
    EXPECT_EQ(shell_quote(std::string("bad\xff", 4)), "'bad\xef\xbf\xbd'");
    EXPECT_EQ(relaunch_script(4242, "/Apps/Bob's Velomar.app/velomar"),
              "trap '' HUP; while /bin/kill -0 4242 2>/dev/null; do /bin/sleep 0.2; done; "
              "/bin/sleep 1.5; [ -e '/Apps/Bob'\\''s Velomar.app' ] || "
              "[ ! -d '/Apps/.Bob'\\''s Velomar.app.previous' ] || "
              "/bin/mv -T '/Apps/.Bob'\\''s Velomar.app.previous' '/Apps/Bob'\\''s Velomar.app'; "
              "exec '/Apps/Bob'\\''s Velomar.app/velomar'");
}

TEST(ScheduleAppRelaunch, fails_outside_a_bundle) {
    // The test executable lives in the build folder, not in a .app folder.
    auto result = schedule_app_relaunch();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kNoBundleText);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls every 50 ms. A file that already exists returns true without sleeping.
bool wait_for_file(const fs::path& path, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// An update killed between its two renames left no bundle and the old one aside: the relaunch
// puts it back and starts it; a bundle in place is left as it is.
TEST(RelaunchScript, puts_back_a_bundle_that_an_update_left_aside) {
    char pattern[] = "/tmp/velomar-relaunch-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    const fs::path previous = root / ".Velomar.app.previous";
    fs::create_directories(previous);
    {
        std::ofstream launcher(previous / "velomar");
        launcher << "#!/bin/sh\necho started > '" << (root / "marker").string() << "'\n";
    }
    fs::permissions(previous / "velomar", fs::perms::owner_all);
    // A child that exits at once and has been reaped leaves a pid that no longer runs, so the
    // script's kill -0 loop ends straight away.
    const pid_t gone = fork();
    if (gone == 0) {
        _exit(0);
    }
    waitpid(gone, nullptr, 0);
    const std::string script = relaunch_script(gone, root / "Velomar.app" / "velomar");
    // std::system already runs its command through sh, so the script is quoted once more for the
    // inner sh -c. On this first run Velomar.app is missing, so the script moves .previous into
    // its place and starts the restored launcher.
    ASSERT_EQ(std::system(("/bin/sh -c " + shell_quote(script)).c_str()), 0);
    EXPECT_EQ(read_file(root / "marker"), "started\n");
    EXPECT_FALSE(fs::exists(previous));

    // Second run: Velomar.app now exists, so the freshly made .previous is left alone and the
    // launcher in place runs again.
    fs::create_directories(previous);
    fs::remove(root / "marker");
    ASSERT_EQ(std::system(("/bin/sh -c " + shell_quote(script)).c_str()), 0);
    EXPECT_EQ(read_file(root / "marker"), "started\n");
    EXPECT_TRUE(fs::exists(previous));
    fs::remove_all(root);
}

// The bundle path holds a single quote, double quotes and $HOME. Any quoting gap would therefore
// aim at another path or expand the variable.
TEST(ScheduleAppRelaunch, execs_the_launcher_once_the_application_is_gone) {
    char pattern[] = "/tmp/velomar-relaunch-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    const fs::path bundle = root / "Bob's \"Velomar\" $HOME" / "Velomar.app";
    fs::create_directories(bundle / "bin");
    const fs::path probe = bundle / "bin" / "relaunch_probe";
    // The probe is copied inside the bundle, so the running probe finds this bundle as its own.
    fs::copy_file(RELAUNCH_PROBE, probe);
    const fs::path marker = root / "marker";
    const fs::path scheduled = root / "scheduled";
    {
        std::ofstream launcher(bundle / "velomar");
        // The launcher records how it was called and its process group.
        launcher << "#!/bin/sh\n"
                 << "{ printf '%s\\n' \"$0\"; echo \"$$ $(cut -d' ' -f5 /proc/$$/stat)\"; } > '"
                 << marker.string() << ".tmp' && mv '" << marker.string() << ".tmp' '"
                 << marker.string() << "'\n";
    }
    fs::permissions(bundle / "velomar", fs::perms::owner_all);

    std::string probe_arg = probe.string(), scheduled_arg = scheduled.string();
    char* argv[] = {probe_arg.data(), scheduled_arg.data(), nullptr};
    pid_t app = 0;
    ASSERT_EQ(posix_spawn(&app, probe_arg.c_str(), nullptr, nullptr, argv, environ), 0);
    // The probe creates this file only after schedule_app_relaunch has succeeded.
    ASSERT_TRUE(wait_for_file(scheduled, std::chrono::seconds(30)));
    EXPECT_FALSE(fs::exists(marker)); // the application still runs

    int status = 0;
    ASSERT_EQ(waitpid(app, &status, 0), app);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(marker)); // the script waits 1.5 s after the end

    ASSERT_TRUE(wait_for_file(marker, std::chrono::seconds(60)));
    std::istringstream lines(read_file(marker));
    std::string called, group_line;
    std::getline(lines, called);
    std::getline(lines, group_line);
    EXPECT_EQ(called, (bundle / "velomar").string());
    std::istringstream group(group_line);
    long pid = 0, pgid = 0;
    group >> pid >> pgid;
    // A pid equal to its process group id means the launcher leads a group of its own. Field 5 of
    // /proc/<pid>/stat is that group.
    EXPECT_EQ(pid, pgid); // a process group of its own
    EXPECT_NE(pgid, static_cast<long>(getpgrp()));
    fs::remove_all(root);
}

} // namespace
} // namespace velomar::shell
