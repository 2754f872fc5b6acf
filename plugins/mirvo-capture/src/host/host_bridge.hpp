// The host's side of a call as the dispatch sees it: arguments read by the host's own readers
// (so the page gets the host's argument error texts) and the host's runtime as the runner.
#pragma once

#include "../command_dispatch.hpp"

#include <velomar/host/app.hpp>

namespace mirvo::plugin {

// Holds a copy of the call, so it can be read from the command's task.
class HostArguments final : public ArgumentSource {
public:
    explicit HostArguments(velomar::host::CommandCall call) : call_(std::move(call)) {}
    Result<std::string> text(std::string_view key) const override;
    Result<std::optional<std::string>> optional_text(std::string_view key) const override;
    Result<std::uint32_t> index(std::string_view key) const override;
    Result<nlohmann::json> session(std::string_view key) const override;

private:
    velomar::host::CommandCall call_;
};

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
