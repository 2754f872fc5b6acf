#include "child_process.hpp"

#include "system_text.hpp"

#include <cerrno>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

extern char** environ;

namespace mirvo::plugin {

Result<bool> SpawnLauncher::run(const std::string& program,
                                const std::vector<std::string>& arguments) {
    // A C argument list would silently cut a text at an inner NUL.
    for (const std::string& argument : arguments) {
        if (argument.find('\0') != std::string::npos) {
            return fail("Invalid argument");
        }
    }
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    // glibc reports a failed exec (a missing program, for one) as posix_spawn's own result.
    const int started =
        ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (started != 0) {
        return fail(system_text(started));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return fail(system_text(errno));
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace mirvo::plugin
