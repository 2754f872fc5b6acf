// A connection to the PulseAudio server (PipeWire serves the same protocol) with its own event
// thread, and record streams on it.
#pragma once

#include "../audio_format.hpp"
#include "../capture_error.hpp"
#include "../result.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct pa_context;
struct pa_stream;
struct pa_operation;

namespace mirvo {

inline constexpr const char* kPulseDomain = "PulseAudio";
inline constexpr std::chrono::milliseconds kPulseWait{5000};

class PulseLoop;
class PulseRecordStream;

// Thread-safe; every call blocks at most its timeout. Record streams keep their connection alive.
class PulseConnection : public std::enable_shared_from_this<PulseConnection> {
public:
    // server: a server address, or empty for the default (PULSE_SERVER, then the user's server).
    // Fails with the server's text (its error code in the error's code).
    static Result<std::shared_ptr<PulseConnection>>
    open(const std::string& server, std::chrono::milliseconds timeout = kPulseWait);
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    struct Device {
        std::string name;
        SampleFormat format;  // the device's own rate and channel count
        bool monitor = false; // the monitor of a sink
    };
    // The default source; empty when the server names none.
    Result<std::optional<Device>> defaultSource(std::chrono::milliseconds timeout = kPulseWait);
    // The monitor source of the default sink; empty when there is no default sink or no monitor.
    Result<std::optional<std::string>>
    defaultSinkMonitor(std::chrono::milliseconds timeout = kPulseWait);
    // The names of all sinks, the default one first.
    Result<std::vector<std::string>> sinkNames(std::chrono::milliseconds timeout = kPulseWait);

    // Calls changed on the event thread whenever the server's defaults (its default sink among
    // them) may have changed, until the connection is destroyed. changed must not block.
    Result<void> watchServer(std::function<void()> changed,
                             std::chrono::milliseconds timeout = kPulseWait);

    // The connection to the server is lost (the server went away): every stream on it has ended.
    bool lost() const { return lost_; }

    // A record stream on the device in the given format (the server converts). Frames arrive on
    // the connection's event thread until the stream is destroyed, or until its device or the
    // server goes away, or the server moves it (only a monitor's stream under PipeWire's server
    // may move).
    Result<std::unique_ptr<PulseRecordStream>>
    record(const std::string& device, SampleFormat format, FrameHandler handler,
           std::chrono::milliseconds timeout = kPulseWait);

private:
    friend class PulseRecordStream;
    PulseConnection() = default;
    CaptureError lastError() const;
    static void onState(pa_context* context, void* self);
    Result<std::string> serverName(std::chrono::milliseconds timeout);

    std::unique_ptr<PulseLoop> loop_;
    pa_context* context_ = nullptr;
    std::function<void()> serverChanged_; // event thread, once set
    std::uint64_t fragmentUsec_ = 0;      // of record streams; set by open
    bool gathers_ = false;                // PipeWire's server; set by open
    std::atomic<bool> lost_{false};
};

class PulseRecordStream {
public:
    ~PulseRecordStream(); // no frame is delivered once it returns
    // It ended by itself: its device or the server went away, or the server moved it to another
    // device, and no more frames come.
    bool ended() const { return ended_; }
    PulseRecordStream(const PulseRecordStream&) = delete;
    PulseRecordStream& operator=(const PulseRecordStream&) = delete;

private:
    friend class PulseConnection;
    PulseRecordStream() = default;
    static void onRead(pa_stream* stream, std::size_t bytes, void* self);
    static void onState(pa_stream* stream, void* self);
    static void onMoved(pa_stream* stream, void* self);
    static void onTiming(pa_stream* stream, int success, void* self);
    void deliver();

    std::shared_ptr<PulseConnection> connection_;
    pa_stream* stream_ = nullptr;
    SampleFormat format_;
    FrameHandler handler_;
    // The stream's clock, from the server's timing (event thread only): frames delivered so far,
    // and when the stream's first frame was captured, as the least of the recent estimates.
    CaptureClock::time_point requestedAt_; // when the stream was asked for
    pa_operation* timing_ = nullptr;       // the timing asked for, until it answers
    std::uint64_t framesDelivered_ = 0;
    std::uint64_t nextTiming_ = 0; // the timing is asked for again from this frame on
    std::uint64_t windowEnd_ = 0;
    std::optional<CaptureClock::time_point> origin_;
    std::optional<CaptureClock::time_point> windowOrigin_;
    std::atomic<bool> ended_{false};
};

} // namespace mirvo
