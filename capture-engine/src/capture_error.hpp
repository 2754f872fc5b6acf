// The engine's own error domain: codes and texts that callers see.
#pragma once

#include "result.hpp"

#include <string>

namespace mirvo {

enum class CaptureErrorCode : int {
    alreadyListening = 1,
    microphoneUnavailable = 3,
    listenTimedOut = 4,
    noLeftoverAudio = 8,
    chunkTooLarge = 9,
    exportNotStarted = 10,
    exportFailed = 11,
    exportTimedOut = 12,
    screenPermissionAlreadyRequested = 13,
};

inline CaptureError makeCaptureError(CaptureErrorCode code, std::string text) {
    return CaptureError{kCaptureDomain, static_cast<int>(code), std::move(text)};
}

// An errno failure, with the system's own description (strerror), optionally after a context.
CaptureError systemError(int errnoValue);

// A failure of a library or service, passed on with its own text.
inline CaptureError foreignError(std::string domain, int code, std::string text) {
    return CaptureError{std::move(domain), code, std::move(text)};
}

} // namespace mirvo
