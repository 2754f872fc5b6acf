// The eight recording commands over the capture engine. Each answers its JSON text or fails
// with a text; none keeps anything between calls.
#pragma once

#include "engine_calls.hpp"
#include "plugin_result.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace mirvo::plugin {

using Listens = Result<std::filesystem::path>;

Result<std::string> start_listen(const EngineCalls& engine, const Listens& listens,
                                 const std::optional<std::string>& local_ref);
Result<std::string> stop_listen(const EngineCalls& engine);
Result<std::string> listen_status(const EngineCalls& engine);
Result<std::string> rotate_listen_chunk(const EngineCalls& engine);
Result<std::string> list_local_chunks(const EngineCalls& engine, const Listens& listens,
                                      const std::string& local_ref);
Result<std::string> prepare_chunks(const EngineCalls& engine, const Listens& listens,
                                   const std::string& local_ref);
Result<std::string> discard_local(const EngineCalls& engine, const Listens& listens,
                                  const std::string& local_ref);
Result<std::string> request_system_permissions(const EngineCalls& engine);

} // namespace mirvo::plugin
