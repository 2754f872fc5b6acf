#include "host_bridge.hpp"

#include <velomar/host/args.hpp>
#include <velomar/host/runtime.hpp>

namespace mirvo::plugin {
namespace {

namespace host = velomar::host;

template <class T> Result<T> from_host(host::Result<T> result) {
    if (!result) {
        return fail(result.error());
    }
    return std::move(result.value());
}

} // namespace

Result<std::string> HostArguments::text(std::string_view key) const {
    return from_host(host::arg_text(call_, key));
}

Result<std::optional<std::string>> HostArguments::optional_text(std::string_view key) const {
    return from_host(host::arg_optional_text(call_, key));
}

Result<std::uint32_t> HostArguments::index(std::string_view key) const {
    return from_host(host::arg_u32(call_, key));
}

Result<nlohmann::json> HostArguments::session(std::string_view key) const {
    auto value = from_host(host::arg_value(call_, key));
    if (value && !is_stored_session_value(value.value())) {
        return fail(
            argument_error_text(call_.command, key, "invalid value, expected a StoredSession"));
    }
    return value;
}

void RuntimeRunner::spawn_task(std::function<void()> task) {
    runtime_.spawn(std::move(task));
}

void RuntimeRunner::spawn_blocking(std::function<Answer()> work, Responder done) {
    // An exception out of the work is answered with the runtime's own text.
    runtime_.run_blocking<std::string>(
        [work = std::move(work)]() -> host::Result<std::string> {
            Answer answer = work();
            if (!answer) {
                return host::fail(answer.error());
            }
            return std::move(answer.value());
        },
        [done = std::move(done)](host::Result<std::string> result) {
            if (!result) {
                done(fail(result.error()));
                return;
            }
            done(std::move(result.value()));
        });
}

} // namespace mirvo::plugin
