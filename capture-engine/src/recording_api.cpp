#include "recording_api.hpp"

#include "c_buffer.hpp"
#include "capture_error.hpp"
#include "json_text.hpp"
#include "main_thread.hpp"
#include "mirvo_capture.h"

namespace mirvo {

namespace {

CaptureError accessDenied() {
    return makeCaptureError(CaptureErrorCode::microphoneUnavailable,
                            "Microphone access was denied.");
}

} // namespace

Result<void> startListen(MirvoListenSession& session, const std::string& rootDir,
                         const std::string& localRef) {
    if (rootDir.empty()) {
        return CaptureError{kCaptureDomain, 0, "Invalid root folder."};
    }
    switch (session.permissions().microphoneAuthorization()) {
    case MicrophoneAuthorization::authorized:
        break;
    case MicrophoneAuthorization::denied:
    case MicrophoneAuthorization::restricted:
        return accessDenied();
    case MicrophoneAuthorization::notDetermined:
        // The main thread never waits for the user's answer.
        if (isMainThread() || !session.permissions().requestMicrophoneAccess()) {
            return accessDenied();
        }
        break;
    }
    auto started = session.runOnMainThread<Unit>([&]() -> Result<Unit> {
        auto result = session.beginListening(rootDir, localRef);
        if (!result.ok()) {
            return result.error();
        }
        return Unit{};
    });
    if (!started.ok()) {
        return started.error();
    }
    return {};
}

Result<std::string> stopListenText(MirvoListenSession& session) {
    auto stopped = session.runOnMainThread<ListenResult>(
        [&]() -> Result<ListenResult> { return session.endListening(); });
    if (!stopped.ok()) {
        return stopped.error();
    }
    return listenResultJson(stopped.value());
}

std::string listenStatusText(MirvoListenSession& session) {
    auto status = session.runOnMainThread<ListenStatus>(
        [&]() -> Result<ListenStatus> { return session.statusDictionary(); });
    const ListenStatus answer = status.ok() ? status.value() : session.statusDictionary();
    try {
        return listenStatusJson(answer);
    } catch (...) {
        return R"({"listening":false,"elapsedSeconds":0})";
    }
}

std::string listenStatusJson(const ListenStatus& status) {
    return compactJson(nlohmann::json{{"listening", status.listening},
                                      {"elapsedSeconds", status.elapsedSeconds},
                                      {"localRef", status.localRef}});
}

std::string listenResultJson(const ListenResult& result) {
    return compactJson(nlohmann::json{{"localRef", result.localRef},
                                      {"durationSeconds", result.durationSeconds},
                                      {"filename", result.filename},
                                      {"contentType", result.contentType},
                                      {"byteSize", result.byteSize}});
}

} // namespace mirvo

using mirvo::cBoundary;
using mirvo::copyToCBuffer;
using mirvo::MirvoListenSession;
using mirvo::readCText;
using mirvo::Result;

extern "C" int32_t mirvo_start_listen(const char* rootDir, const char* localRef, char* err,
                                      int32_t errCap) {
    return cBoundary(err, errCap, [&] {
        return mirvo::startListen(MirvoListenSession::sharedSession(), readCText(rootDir),
                                  readCText(localRef));
    });
}

extern "C" int32_t mirvo_stop_listen(char* out, int32_t outCap, char* err, int32_t errCap) {
    return cBoundary(err, errCap, [&]() -> Result<void> {
        auto text = mirvo::stopListenText(MirvoListenSession::sharedSession());
        if (!text.ok()) {
            return text.error();
        }
        copyToCBuffer(text.value(), out, outCap);
        return {};
    });
}

extern "C" int32_t mirvo_listen_status(char* out, int32_t outCap) {
    // Never fails: with no text of its own, the fixed status of no recording.
    const int32_t result = cBoundary(nullptr, 0, [&]() -> Result<void> {
        copyToCBuffer(mirvo::listenStatusText(MirvoListenSession::sharedSession()), out, outCap);
        return {};
    });
    if (result != 0) {
        copyToCBuffer(R"({"listening":false,"elapsedSeconds":0})", out, outCap);
    }
    return 0;
}

extern "C" int32_t mirvo_discard_local(const char* dir, char* err, int32_t errCap) {
    (void)cBoundary(nullptr, 0, [&]() -> Result<void> {
        MirvoListenSession::sharedSession().discardLocal(readCText(dir));
        return {};
    });
    (void)err;
    (void)errCap;
    return 0;
}

extern "C" int32_t mirvo_request_system_permissions(char* err, int32_t errCap) {
    (void)cBoundary(nullptr, 0, [&]() -> Result<void> {
        mirvo::systemPermissions()->requestSystemPermissions();
        return {};
    });
    (void)err;
    (void)errCap;
    return 0;
}
