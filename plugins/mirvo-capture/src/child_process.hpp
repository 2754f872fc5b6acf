// Child processes started directly (no shell) with a fixed argument list. The child inherits the
// environment, working folder and standard streams; it is waited for without a time-out and only
// its exit status is used.
#pragma once

#include "plugin_result.hpp"

#include <string>
#include <vector>

namespace mirvo::plugin {

class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    // Runs `program` with `arguments` (argv[1..]) and answers whether it exited normally with
    // code 0, or fails with the system's text when it cannot be started.
    virtual Result<bool> run(const std::string& program,
                             const std::vector<std::string>& arguments) = 0;
};

// posix_spawn and waitpid.
class SpawnLauncher final : public ProcessLauncher {
public:
    Result<bool> run(const std::string& program,
                     const std::vector<std::string>& arguments) override;
};

} // namespace mirvo::plugin
