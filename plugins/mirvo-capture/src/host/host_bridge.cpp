#include "host_bridge.hpp"

#include <velomar/host/runtime.hpp>

namespace mirvo::plugin {

void RuntimeRunner::spawn_task(std::function<void()> task) {
    runtime_.spawn(std::move(task));
}

void RuntimeRunner::spawn_blocking(std::function<Answer()> work, Responder done) {
    // An exception out of the work is answered with the runtime's own text.
    runtime_.run_blocking<std::string>(std::move(work), std::move(done));
}

} // namespace mirvo::plugin
