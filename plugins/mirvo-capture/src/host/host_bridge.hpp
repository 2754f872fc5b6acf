// The host's runtime as the dispatch's runner.
#pragma once

#include "../command_dispatch.hpp"

#include <velomar/host/app.hpp>

namespace mirvo::plugin {

// Tasks on the runtime's workers; blocking work on its blocking pool, whose continuation comes
// back as a task. The runtime outlives every call.
class RuntimeRunner final : public CommandRunner {
public:
    explicit RuntimeRunner(velomar::host::Runtime& runtime) : runtime_(runtime) {}
    void spawn_task(std::function<void()> task) override;
    void spawn_blocking(std::function<Answer()> work, Responder done) override;

private:
    velomar::host::Runtime& runtime_;
};

} // namespace mirvo::plugin
