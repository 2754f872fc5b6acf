// The one way to start another program: an argument vector, never a shell command line, with no
// descriptor of this process but the standard streams handed on.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velomar::support {

struct LaunchOptions {
    bool search_path = true;        // argv[0] is looked up on PATH; else it is a path
    bool stdin_null = false;        // standard input from /dev/null, else this process's
    bool output_null = false;       // standard output and error to /dev/null, else this process's
    bool own_process_group = false; // the child leads a process group of its own
};

// A started child, or the system's error number when it could not be started (a missing
// program included).
struct Launch {
    pid_t pid = -1;
    int error = 0;
    bool started() const { return error == 0; }
};

// Refuses an argument with an inner NUL (EINVAL): a C argument list would cut it there.
Launch start_program(const std::vector<std::string>& argv, const LaunchOptions& options = {});

// The child's end: its exit status, or -1 when it was killed by a signal; nullopt when waiting
// failed.
std::optional<int> wait_for_exit(pid_t child);
// The same within `limit`; nullopt on time-out too (the child goes on and is reaped later).
std::optional<int> wait_for_exit_within(pid_t child, std::chrono::milliseconds limit);

// Starts the program and reaps it off the calling thread when it ends; its status is not used.
bool start_detached(const std::vector<std::string>& argv, const LaunchOptions& options = {});

} // namespace velomar::support
