#include "pulse_connection.hpp"

#include <algorithm>
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#ifndef VELOMAR_IDENTIFIER
#define VELOMAR_IDENTIFIER "com.velomar.mirvo"
#endif

namespace mirvo {
namespace {

// The fragment a record stream asks for is the latency it asks of its device, and, on PipeWire's
// server, also how much that server gathers before it sends: every fragment sent wakes the event
// thread, which is nearly all of a stream's cost. PulseAudio sends frames as its source posts
// them, so there small fragments keep the capture times of first frames exact (within about one
// fragment), and keep virtual sources that buffer one fragment of their master from lagging
// behind. PipeWire's server gets large ones: the capture times stay right, since a fragment is
// sent once its last frame is captured and each arrival bounds when the stream's first frame was
// (see onRead), while the devices keep the latency of a call application's own streams.
constexpr pa_usec_t kFragmentUsec = 10 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kGatheredFragmentUsec = 400 * PA_USEC_PER_MSEC;

class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) {
        pa_threaded_mainloop_lock(loop_);
    }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

void signalLoop(void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}
void onContextState(pa_context*, void* loop) {
    signalLoop(loop);
}
void onStreamState(pa_stream*, void* loop) {
    signalLoop(loop);
}

struct Deadline {
    pa_threaded_mainloop* loop;
    bool expired = false;
};

void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    auto* deadline = static_cast<Deadline*>(data);
    deadline->expired = true;
    pa_threaded_mainloop_signal(deadline->loop, 0);
}

// Waits with the loop locked until done() holds or the time is up; answers done().
template <class Done>
bool waitLocked(pa_threaded_mainloop* loop, pa_context* context, std::chrono::milliseconds timeout,
                Done done) {
    if (done()) {
        return true;
    }
    Deadline deadline{loop};
    const auto usec = static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC;
    pa_time_event* event =
        pa_context_rttime_new(context, pa_rtclock_now() + usec, onDeadline, &deadline);
    if (event == nullptr) {
        return false;
    }
    while (!done() && !deadline.expired) {
        pa_threaded_mainloop_wait(loop);
    }
    pa_threaded_mainloop_get_api(loop)->time_free(event);
    return done();
}

bool contextGood(pa_context* context) {
    return PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
}

CaptureError pulseError(int code) {
    return foreignError(kPulseDomain, code, pa_strerror(code));
}

struct ServerNames {
    std::string defaultSink;
    std::string defaultSource;
    pa_threaded_mainloop* loop;
    std::string serverName;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* data) {
    auto* names = static_cast<ServerNames*>(data);
    if (info != nullptr) {
        names->defaultSink = info->default_sink_name != nullptr ? info->default_sink_name : "";
        names->defaultSource =
            info->default_source_name != nullptr ? info->default_source_name : "";
        names->serverName = info->server_name != nullptr ? info->server_name : "";
    }
    signalLoop(names->loop);
}

struct SourceAnswer {
    std::optional<PulseConnection::Device> device;
    pa_threaded_mainloop* loop;
};

void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* answer = static_cast<SourceAnswer*>(data);
    if (eol == 0 && info != nullptr) {
        answer->device = PulseConnection::Device{
            info->name,
            SampleFormat{info->sample_spec.rate, info->sample_spec.channels, SampleType::float32}};
    }
    signalLoop(answer->loop);
}

struct SinkAnswer {
    std::vector<std::string> names;
    std::string monitor;
    pa_threaded_mainloop* loop;
};

void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* answer = static_cast<SinkAnswer*>(data);
    if (eol == 0 && info != nullptr) {
        answer->names.emplace_back(info->name);
        if (info->monitor_source_name != nullptr) {
            answer->monitor = info->monitor_source_name;
        }
    }
    signalLoop(answer->loop);
}

} // namespace

Result<std::shared_ptr<PulseConnection>> PulseConnection::open(const std::string& server,
                                                               std::chrono::milliseconds timeout) {
    std::shared_ptr<PulseConnection> connection(new PulseConnection());
    connection->loop_ = pa_threaded_mainloop_new();
    if (connection->loop_ == nullptr) {
        return pulseError(PA_ERR_INTERNAL);
    }
    connection->context_ =
        pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), VELOMAR_IDENTIFIER);
    if (connection->context_ == nullptr) {
        return pulseError(PA_ERR_INTERNAL);
    }
    pa_context_set_state_callback(connection->context_, onContextState, connection->loop_);
    if (pa_context_connect(connection->context_, server.empty() ? nullptr : server.c_str(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return connection->lastError();
    }
    if (pa_threaded_mainloop_start(connection->loop_) < 0) {
        return pulseError(PA_ERR_INTERNAL);
    }
    std::optional<CaptureError> failure;
    {
        LoopLock lock(connection->loop_);
        pa_context* context = connection->context_;
        const bool settled = waitLocked(connection->loop_, context, timeout, [context] {
            const pa_context_state_t state = pa_context_get_state(context);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        });
        if (!settled) {
            failure = pulseError(PA_ERR_TIMEOUT);
        } else if (pa_context_get_state(context) != PA_CONTEXT_READY) {
            failure = connection->lastError();
        }
    }
    if (failure) {
        return *failure;
    }
    auto name = connection->serverName(timeout);
    if (!name.ok()) {
        return name.error();
    }
    connection->fragmentUsec_ =
        name.value().find("PipeWire") != std::string::npos ? kGatheredFragmentUsec : kFragmentUsec;
    return connection;
}

PulseConnection::~PulseConnection() {
    if (loop_ == nullptr) {
        return;
    }
    if (context_ != nullptr) {
        {
            LoopLock lock(loop_);
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
        }
        pa_threaded_mainloop_stop(loop_);
        pa_context_unref(context_);
    }
    pa_threaded_mainloop_free(loop_);
}

CaptureError PulseConnection::lastError() const {
    const int code = pa_context_errno(context_);
    return pulseError(code == PA_OK ? PA_ERR_CONNECTIONTERMINATED : code);
}

namespace {

// Runs an introspection operation to its end; false when it failed, was cut off or timed out.
bool finish(pa_threaded_mainloop* loop, pa_context* context, pa_operation* operation,
            std::chrono::milliseconds timeout) {
    if (operation == nullptr) {
        return false;
    }
    waitLocked(loop, context, timeout, [&] {
        return pa_operation_get_state(operation) != PA_OPERATION_RUNNING || !contextGood(context);
    });
    const pa_operation_state_t state = pa_operation_get_state(operation);
    if (state == PA_OPERATION_RUNNING) {
        pa_operation_cancel(operation);
    }
    pa_operation_unref(operation);
    return state == PA_OPERATION_DONE;
}

} // namespace

Result<std::string> PulseConnection::serverName(std::chrono::milliseconds timeout) {
    LoopLock lock(loop_);
    ServerNames names{{}, {}, loop_, {}};
    if (!finish(loop_, context_, pa_context_get_server_info(context_, onServerInfo, &names),
                timeout)) {
        return lastError();
    }
    return names.serverName;
}

Result<std::optional<PulseConnection::Device>>
PulseConnection::defaultSource(std::chrono::milliseconds timeout) {
    LoopLock lock(loop_);
    ServerNames names{{}, {}, loop_, {}};
    if (!finish(loop_, context_, pa_context_get_server_info(context_, onServerInfo, &names),
                timeout)) {
        return lastError();
    }
    if (names.defaultSource.empty()) {
        return std::optional<Device>();
    }
    SourceAnswer answer{std::nullopt, loop_};
    finish(loop_, context_,
           pa_context_get_source_info_by_name(context_, names.defaultSource.c_str(), onSourceInfo,
                                              &answer),
           timeout);
    if (!contextGood(context_)) {
        return lastError();
    }
    return answer.device;
}

Result<std::optional<std::string>>
PulseConnection::defaultSinkMonitor(std::chrono::milliseconds timeout) {
    LoopLock lock(loop_);
    ServerNames names{{}, {}, loop_, {}};
    if (!finish(loop_, context_, pa_context_get_server_info(context_, onServerInfo, &names),
                timeout)) {
        return lastError();
    }
    if (names.defaultSink.empty()) {
        return std::optional<std::string>();
    }
    SinkAnswer answer{{}, {}, loop_};
    finish(
        loop_, context_,
        pa_context_get_sink_info_by_name(context_, names.defaultSink.c_str(), onSinkInfo, &answer),
        timeout);
    if (!contextGood(context_)) {
        return lastError();
    }
    if (answer.monitor.empty()) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(answer.monitor);
}

Result<std::vector<std::string>> PulseConnection::sinkNames(std::chrono::milliseconds timeout) {
    LoopLock lock(loop_);
    ServerNames names{{}, {}, loop_, {}};
    if (!finish(loop_, context_, pa_context_get_server_info(context_, onServerInfo, &names),
                timeout)) {
        return lastError();
    }
    SinkAnswer answer{{}, {}, loop_};
    if (!finish(loop_, context_, pa_context_get_sink_info_list(context_, onSinkInfo, &answer),
                timeout)) {
        return lastError();
    }
    auto sinks = std::move(answer.names);
    auto found = std::find(sinks.begin(), sinks.end(), names.defaultSink);
    if (found != sinks.end()) {
        std::rotate(sinks.begin(), found, found + 1);
    }
    return sinks;
}

Result<void> PulseConnection::watchServer(std::function<void()> changed,
                                          std::chrono::milliseconds timeout) {
    LoopLock lock(loop_);
    serverChanged_ = std::move(changed);
    pa_context_set_subscribe_callback(
        context_,
        [](pa_context*, pa_subscription_event_type_t event, std::uint32_t, void* data) {
            if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) {
                static_cast<PulseConnection*>(data)->serverChanged_();
            }
        },
        this);
    // The answer wakes the wait: without it the wait ran to its time-out, and the system audio
    // of every recording started that much late.
    auto answered = [](pa_context*, int, void* loop) {
        signalLoop(loop);
    };
    if (!finish(loop_, context_,
                pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SERVER, answered, loop_),
                timeout)) {
        return lastError();
    }
    return {};
}

Result<std::unique_ptr<PulseRecordStream>>
PulseConnection::record(const std::string& device, SampleFormat format, FrameHandler handler,
                        std::chrono::milliseconds timeout) {
    pa_sample_spec spec{};
    spec.format = format.type == SampleType::float32 ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE;
    spec.rate = format.sampleRate;
    spec.channels = static_cast<std::uint8_t>(std::min<std::uint32_t>(format.channels, 255));
    if (!pa_sample_spec_valid(&spec) || format.channels > PA_CHANNELS_MAX) {
        return pulseError(PA_ERR_INVALID);
    }
    std::unique_ptr<PulseRecordStream> stream(new PulseRecordStream());
    stream->connection_ = shared_from_this();
    stream->format_ = format;
    stream->handler_ = std::move(handler);

    std::optional<CaptureError> failure;
    {
        LoopLock lock(loop_);
        stream->stream_ = pa_stream_new(context_, "capture", &spec, nullptr);
        if (stream->stream_ == nullptr) {
            return lastError();
        }
        pa_stream_set_state_callback(stream->stream_, onStreamState, loop_);
        pa_stream_set_read_callback(stream->stream_, PulseRecordStream::onRead, stream.get());
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.tlength = static_cast<std::uint32_t>(-1);
        attributes.prebuf = static_cast<std::uint32_t>(-1);
        attributes.minreq = static_cast<std::uint32_t>(-1);
        attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragmentUsec_, &spec));
        const auto flags = PA_STREAM_ADJUST_LATENCY;
        if (pa_stream_connect_record(stream->stream_, device.empty() ? nullptr : device.c_str(),
                                     &attributes, flags) < 0) {
            failure = lastError();
        } else {
            pa_stream* raw = stream->stream_;
            const bool settled = waitLocked(loop_, context_, timeout, [raw] {
                const pa_stream_state_t state = pa_stream_get_state(raw);
                return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
            });
            if (!settled) {
                failure = pulseError(PA_ERR_TIMEOUT);
            } else if (pa_stream_get_state(raw) != PA_STREAM_READY) {
                failure = lastError();
            }
        }
    }
    if (failure) {
        return *failure;
    }
    return stream;
}

PulseRecordStream::~PulseRecordStream() {
    if (stream_ == nullptr) {
        return;
    }
    LoopLock lock(connection_->loop_);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
        pa_stream_disconnect(stream_);
    }
    pa_stream_unref(stream_);
}

void PulseRecordStream::onRead(pa_stream* stream, std::size_t, void* data) {
    auto* self = static_cast<PulseRecordStream*>(data);
    const std::size_t frameBytes = self->format_.bytesPerFrame();
    const std::uint64_t rate = self->format_.sampleRate;
    auto span = [rate](std::uint64_t frames) {
        return std::chrono::microseconds(static_cast<std::int64_t>(frames * 1000000 / rate));
    };
    // Every frame that is readable now was captured by now, so the stream's first frame was
    // captured at most the span of all frames so far before now. A delivery that comes late only
    // makes one estimate late, so the least of the last one to two seconds' estimates is kept
    // (short enough that the source's clock cannot drift against ours). (The server's own
    // latency figures are not used: on monitor sources they are far off.)
    const std::uint64_t readable = pa_stream_readable_size(stream) / frameBytes;
    const auto estimate = CaptureClock::now() - span(self->framesDelivered_ + readable);
    if (self->framesDelivered_ >= self->windowEnd_) {
        self->origin_ = self->windowOrigin_;
        self->windowOrigin_.reset();
        self->windowEnd_ = self->framesDelivered_ + rate;
    }
    if (!self->windowOrigin_ || estimate < *self->windowOrigin_) {
        self->windowOrigin_ = estimate;
    }
    const auto origin = self->origin_ && *self->origin_ < *self->windowOrigin_
                            ? *self->origin_
                            : *self->windowOrigin_;
    for (;;) {
        const void* bytes = nullptr;
        std::size_t size = 0;
        if (pa_stream_peek(stream, &bytes, &size) < 0 || size == 0) {
            return;
        }
        const std::size_t frames = size / frameBytes;
        if (frames > 0) {
            self->handler_(bytes, frames, origin + span(self->framesDelivered_));
            self->framesDelivered_ += frames;
        }
        pa_stream_drop(stream);
    }
}

} // namespace mirvo
