// A launcher that records every start and then really starts the program.
#pragma once

#include "child_process.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace mirvo::plugin::testing {

// Records each start under the lock before handing the call to SpawnLauncher. This way a start is
// kept even when the real launch fails.
class RecordingLauncher final : public ProcessLauncher {
public:
    struct Start {
        std::string program;
        std::vector<std::string> arguments;
    };

    Result<bool> run(const std::string& program,
                     const std::vector<std::string>& arguments) override {
        {
            std::lock_guard lock(mutex_);
            starts_.push_back({program, arguments});
        }
        return real_.run(program, arguments);
    }
    // Returns a copy taken under the lock, so tests can inspect the starts while runs continue on
    // other threads.
    std::vector<Start> starts() const {
        std::lock_guard lock(mutex_);
        return starts_;
    }

private:
    SpawnLauncher real_;
    mutable std::mutex mutex_;
    std::vector<Start> starts_;
};

} // namespace mirvo::plugin::testing
