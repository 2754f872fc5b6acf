/*
 * Starts programs with posix_spawn or posix_spawnp and waits for them with waitpid. start_program
 * turns the argument strings into a C array and sets file actions for /dev/null redirection and
 * for closing every descriptor from 3 up. It can also put the child in a new process group, and it
 * passes ChildEnvironment's list so variables set by set_own_variable stay out of the child. The
 * wait functions retry on EINTR. The timed wait polls and, on time-out, leaves reaping to a
 * detached thread, as start_detached does from the start.
 */
#include "velomar/support/launcher.hpp"

#include "velomar/support/own_environment.hpp"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace velomar::support {
namespace {

// posix_spawn's attributes and file actions, released however the start ends.
struct SpawnSettings {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSettings() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;
    ~SpawnSettings() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

// Maps a wait status to the exit code, or to -1 for any end other than a normal exit, such as
// death by a signal.
std::optional<int> status_of(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

Launch start_program(const std::vector<std::string>& argv, const LaunchOptions& options) {
    if (argv.empty()) {
        return {-1, EINVAL};
    }
    // The pointers refer into argv's own strings, which live for the whole call; the const_cast is
    // needed only because posix_spawn takes an array of non-const char*.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) {
        if (arg.find('\0') != std::string::npos) {
            return {-1, EINVAL};
        }
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    SpawnSettings settings;
    if (options.stdin_null) {
        // The redirections target descriptors 0 to 2, so the close-from-3 action added afterwards
        // leaves them open.
        posix_spawn_file_actions_addopen(&settings.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (options.output_null) {
        posix_spawn_file_actions_addopen(&settings.actions, STDOUT_FILENO, "/dev/null", O_WRONLY,
                                         0);
        posix_spawn_file_actions_addopen(&settings.actions, STDERR_FILENO, "/dev/null", O_WRONLY,
                                         0);
    }
    // The child may outlive this process: it holds none of its pipes or sockets.
    posix_spawn_file_actions_addclosefrom_np(&settings.actions, 3);
    if (options.own_process_group) {
        posix_spawnattr_setflags(&settings.attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 makes the child's own pid its process group id.
        posix_spawnattr_setpgroup(&settings.attributes, 0);
    }
    // The environment object must live until the spawn returns, since envp() points into its
    // strings.
    const ChildEnvironment environment;
    pid_t pid = -1;
    // glibc reports a failed exec (a missing program, for one) as posix_spawn's own result.
    const int error = options.search_path
                          ? posix_spawnp(&pid, args[0], &settings.actions, &settings.attributes,
                                         args.data(), environment.envp())
                          : posix_spawn(&pid, args[0], &settings.actions, &settings.attributes,
                                        args.data(), environment.envp());
    if (error != 0) {
        return {-1, error};
    }
    return {pid, 0};
}

std::optional<int> wait_for_exit(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
    return status_of(status);
}

std::optional<int> wait_for_exit_within(pid_t child, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        // WNOHANG returns 0 while the child runs, so the loop sleeps 10 ms between checks; a zero
        // limit gives exactly one check.
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) {
            return status_of(status);
        }
        if (done < 0 && errno != EINTR) {
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // The detached thread reaps the child so it does not stay a zombie; after this, the
            // caller's own waitpid on that pid can fail.
            std::thread([child] { (void)wait_for_exit(child); }).detach();
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool start_detached(const std::vector<std::string>& argv, const LaunchOptions& options) {
    const Launch launch = start_program(argv, options);
    if (!launch.started()) {
        return false;
    }
    // Each child gets one detached thread, which blocks in waitpid until the child ends.
    std::thread([pid = launch.pid] { (void)wait_for_exit(pid); }).detach();
    return true;
}

} // namespace velomar::support
