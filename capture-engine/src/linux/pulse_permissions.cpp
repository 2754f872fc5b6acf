/*
 * Answers permission questions by trying the audio server itself: probe opens a connection, asks
 * for an 8000 Hz mono 16-bit capture stream on the default source, and maps how that goes to an
 * authorization. Both request methods do their work on a detached thread that holds a copy of the
 * server name, so the answer callback runs on that thread and may come after this object is gone.
 */
#include "pulse_permissions.hpp"

#include "pulse_connection.hpp"

#include <pulse/def.h>
#include <pulse/error.h>
#include <thread>

namespace mirvo {

PulsePermissionAuthority::PulsePermissionAuthority(std::string server,
                                                   std::chrono::milliseconds probeTimeout)
    : server_(std::move(server)), probeTimeout_(probeTimeout) {}

MicrophoneAuthorization PulsePermissionAuthority::probe(std::chrono::milliseconds timeout) const {
    // Only a refusal of access denies and only a timeout leaves the answer open; any other error,
    // such as no server running, counts as authorized because nothing refused the microphone.
    auto verdict = [](const CaptureError& error) {
        if (error.code == PA_ERR_ACCESS) {
            return MicrophoneAuthorization::denied;
        }
        if (error.code == PA_ERR_TIMEOUT) {
            return MicrophoneAuthorization::notDetermined;
        }
        return MicrophoneAuthorization::authorized;
    };
    auto connection = PulseConnection::open(server_, timeout);
    if (!connection.ok()) {
        return verdict(connection.error());
    }
    // The frames go to a callback that drops them; only whether the server grants the stream
    // matters.
    auto stream = connection.value()->record(
        {}, SampleFormat{8000, 1, SampleType::int16},
        [](const void*, std::size_t, CaptureClock::time_point) {}, timeout);
    if (!stream.ok()) {
        return verdict(stream.error());
    }
    return MicrophoneAuthorization::authorized;
}

MicrophoneAuthorization PulsePermissionAuthority::microphoneAuthorization() {
    return probe(probeTimeout_);
}

void PulsePermissionAuthority::requestMicrophoneAccess(std::function<void(bool granted)> answer) {
    // A new authority built from the copied name lets the probe run after this object is
    // destroyed; it waits up to 30000 ms, not probeTimeout_.
    std::thread([server = server_, answer = std::move(answer)] {
        PulsePermissionAuthority authority(server);
        answer(authority.probe(std::chrono::milliseconds(30000)) ==
               MicrophoneAuthorization::authorized);
    }).detach();
}

void PulsePermissionAuthority::requestShareableContent(
    std::function<void(Result<ShareableContent>)> answer) {
    std::thread([server = server_, answer = std::move(answer)] {
        auto connection = PulseConnection::open(server);
        if (!connection.ok()) {
            answer(connection.error());
            return;
        }
        auto sinks = connection.value()->sinkNames();
        if (!sinks.ok()) {
            answer(sinks.error());
            return;
        }
        ShareableContent content;
        for (auto& name : sinks.value()) {
            content.displays.push_back(AudioDisplay{std::move(name)});
        }
        answer(std::move(content));
    }).detach();
}

} // namespace mirvo
