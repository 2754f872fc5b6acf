/*
 * Implements the start, stop and status calls over a MirvoListenSession. Permission checks run on
 * the calling thread, while every change or read of the session goes through the session's
 * runOnMainThread. Its result comes back either as an error or as compact JSON text.
 */
#include "recording_api.hpp"

#include "capture_error.hpp"
#include "chunks_cut_record.hpp"
#include "json_text.hpp"
#include "main_thread.hpp"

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
        // An empty root is refused before any permission prompt or main-thread hop.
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
            // Reached both on the main thread and when the request is refused or unanswered within
            // the microphone wait.
            return accessDenied();
        }
        break;
    }
    // A failure from beginListening and a hop that never ran both come back through started.
    auto started = session.runOnMainThread<Unit>([&]() -> Result<Unit> {
        auto result = session.beginListening(rootDir, localRef);
        if (!result.ok()) {
            return result.error();
        }
        // The files were made afresh; a cut of an older recording in the same folder does not
        // describe them.
        MirvoChunks::forgetCutRecord(std::filesystem::path(rootDir) /
                                     session.statusDictionary().localRef);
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
    // Only a successful stop is serialized; errors from the session or from the hop pass through
    // unchanged.
    return listenResultJson(stopped.value());
}

std::string listenStatusText(MirvoListenSession& session) {
    auto status = session.runOnMainThread<ListenStatus>(
        [&]() -> Result<ListenStatus> { return session.statusDictionary(); });
    // When the hop fails, the status is read on this calling thread instead, so the caller still
    // gets an answer.
    const ListenStatus answer = status.ok() ? status.value() : session.statusDictionary();
    try {
        return listenStatusJson(answer);
    } catch (...) {
        // Any exception raised while building the JSON falls back to this fixed not-listening
        // answer, which has no localRef.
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
