// Permission answers of the audio server: the microphone is authorized when the server grants a
// capture stream on the default source, and denied when it refuses access.
#pragma once

#include "../permissions.hpp"

#include <chrono>
#include <string>

namespace mirvo {

class PulsePermissionAuthority final : public PermissionAuthority {
public:
    // server: as PulseConnection::open takes it.
    explicit PulsePermissionAuthority(std::string server, std::chrono::milliseconds probeTimeout =
                                                              std::chrono::milliseconds(10000));

    // Not determined when the server gives no answer in time. Authorized also when no server runs:
    // nothing refused access, and the start then reports the microphone as not available.
    MicrophoneAuthorization microphoneAuthorization() override;
    void requestMicrophoneAccess(std::function<void(bool granted)> answer) override;
    // The server's sinks, the default one first.
    void requestShareableContent(std::function<void(Result<ShareableContent>)> answer) override;

private:
    MicrophoneAuthorization probe(std::chrono::milliseconds timeout) const;

    std::string server_;
    std::chrono::milliseconds probeTimeout_;
};

} // namespace mirvo
