/*
 * Runs a program by its exact path, with no PATH search and with the program itself as argv[0],
 * waits for it, and turns its exit status into a yes or no.
 */
#include "child_process.hpp"

#include "system_text.hpp"
#include "velomar/support/launcher.hpp"

#include <cerrno>

namespace mirvo::plugin {

Result<bool> SpawnLauncher::run(const std::string& program,
                                const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    velomar::support::LaunchOptions options;
    options.search_path = false;
    const auto launch = velomar::support::start_program(argv, options);
    if (!launch.started()) {
        return fail(system_text(launch.error)); // an inner NUL is EINVAL: "Invalid argument"
    }
    const auto status = velomar::support::wait_for_exit(launch.pid);
    if (!status) {
        // errno is read right after the failed wait, so no call that could change it may come
        // between.
        return fail(system_text(errno));
    }
    // Only a status of 0 is true; any other status is a plain false, not a failure.
    return *status == 0;
}

} // namespace mirvo::plugin
