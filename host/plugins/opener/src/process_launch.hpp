// Starting a program found on PATH with an argument vector, never through a shell.
#pragma once

#include "velomar/host/result.hpp"

#include <string>
#include <sys/types.h>
#include <vector>

namespace velomar::host::opener {

// Starts argv[0] (looked up on PATH) with the process's environment and standard streams.
Result<pid_t> spawn_program(const std::vector<std::string>& argv);

// Blocks until the child ends; its exit status, or -1 when it did not exit normally.
int wait_for_exit(pid_t child);

} // namespace velomar::host::opener
