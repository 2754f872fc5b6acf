// The recording functions of the C interface, over a given session (the C functions use the
// shared one).
#pragma once

#include "listen_session.hpp"
#include "result.hpp"

#include <string>

namespace mirvo {

// The microphone-permission check, then the start on the main thread.
Result<void> startListen(MirvoListenSession& session, const std::string& rootDir,
                         const std::string& localRef);
// The ListenResult as JSON text.
Result<std::string> stopListenText(MirvoListenSession& session);
// The ListenStatus as JSON text; built on the calling thread when the main thread does not answer.
std::string listenStatusText(MirvoListenSession& session);

std::string listenStatusJson(const ListenStatus& status);
std::string listenResultJson(const ListenResult& result);

} // namespace mirvo
