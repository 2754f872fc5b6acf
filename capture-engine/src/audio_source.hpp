// Where the capture session gets its audio: a connection to an audio server, with its default
// source (the microphone), the default sink's monitor (the system audio) and record streams. The
// PulseAudio backend is in linux/; the session's own tests use a generated tone.
#pragma once

#include "audio_format.hpp"
#include "result.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mirvo {

struct AudioDevice {
    std::string name;
    SampleFormat format;  // the device's own rate and channel count
    bool monitor = false; // the monitor of a sink, not a microphone
};

// A running record stream; no frame is delivered once it is destroyed.
class AudioStream {
public:
    virtual ~AudioStream() = default;
    // It ended by itself (its device or the server went away): no more frames come. The server
    // never moves a microphone's stream to another device.
    virtual bool ended() const { return false; }
};

// Thread-safe; every call is bounded in time. Streams keep their connection alive.
class AudioConnection {
public:
    virtual ~AudioConnection() = default;
    // Empty when the server names no default source.
    virtual Result<std::optional<AudioDevice>> defaultSource() = 0;
    // Empty when there is no default sink or it has no monitor.
    virtual Result<std::optional<std::string>> defaultSinkMonitor() = 0;
    // Calls changed, on a thread of the connection's own and without blocking it, whenever the
    // default sink or source may have changed, until the connection is dropped. A connection
    // that cannot tell never calls it.
    virtual Result<void> watchDefaults(std::function<void()> changed) {
        (void)changed;
        return {};
    }
    // The server went away: every stream has ended, and a new connection is the way back.
    virtual bool lost() const { return false; }
    // Frames of the device in the given format (the server converts), on a thread of the
    // connection's own.
    virtual Result<std::unique_ptr<AudioStream>>
    record(const std::string& device, SampleFormat format, FrameHandler handler) = 0;
};

class AudioSource {
public:
    virtual ~AudioSource() = default;
    virtual Result<std::shared_ptr<AudioConnection>> open() = 0;
};

} // namespace mirvo
