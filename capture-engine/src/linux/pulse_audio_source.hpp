// The capture session's audio from a PulseAudio server (PipeWire serves the same protocol).
#pragma once

#include "../audio_source.hpp"

#include <string>

namespace mirvo {

class PulseAudioSource : public AudioSource {
public:
    // server: a server address, or empty for the default (PULSE_SERVER, then the user's server).
    explicit PulseAudioSource(std::string server) : server_(std::move(server)) {}
    Result<std::shared_ptr<AudioConnection>> open() override;

private:
    std::string server_;
};

} // namespace mirvo
