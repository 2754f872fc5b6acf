#include "pulse_connection.hpp"

#include "pulse_loop.hpp"

#include <algorithm>
#include <mutex>
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#ifndef VELOMAR_IDENTIFIER
#define VELOMAR_IDENTIFIER "com.velomar.mirvo"
#endif

namespace mirvo {
namespace {

// The fragment a record stream asks for is also the latency it asks of its device, and at most
// what the server gathers before it sends: every fragment sent wakes the event thread, which is
// nearly all of a stream's cost, and a killed recording loses what the server still holds (beside
// what the file has not yet written). Capture times come from the server's clock, whatever the
// size. PulseAudio sends frames as its source posts them, at the pace of the lowest latency any
// stream asks of the device; a sink whose only stream is the recording's renders ahead in blocks
// of that latency, and a sound that begins on it then begins up to about half a block from where
// the server's times place it, so there the latency stays short. PipeWire's server runs its
// devices at its own cycle (at most 43 ms) and gathers the fragment before it sends.
constexpr pa_usec_t kFragmentUsec = 25 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kGatheredFragmentUsec = 200 * PA_USEC_PER_MSEC;
// PulseAudio sends each fragment as its source posts it, as often as every few milliseconds on a
// device that a call's stream keeps at a short latency; the event thread rests this long after a
// wake and takes them all at once. Capture times do not depend on when frames are taken.
constexpr std::chrono::milliseconds kPostedFragmentsRest{100};

// The loop is lockable: its guard holds the event thread off while a caller talks to libpulse.
using LoopLock = std::lock_guard<PulseLoop>;

void signalLoop(void* loop) {
    static_cast<PulseLoop*>(loop)->signal();
}

struct Deadline {
    PulseLoop* loop;
    bool expired = false;
};

void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    auto* deadline = static_cast<Deadline*>(data);
    deadline->expired = true;
    deadline->loop->signal();
}

// Waits with the loop locked until done() holds or the time is up; answers done().
template <class Done>
bool waitLocked(PulseLoop& loop, pa_context* context, std::chrono::milliseconds timeout,
                Done done) {
    if (done()) {
        return true;
    }
    Deadline deadline{&loop};
    const auto usec = static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC;
    pa_time_event* event =
        pa_context_rttime_new(context, pa_rtclock_now() + usec, onDeadline, &deadline);
    if (event == nullptr) {
        return false;
    }
    while (!done() && !deadline.expired) {
        loop.wait();
    }
    loop.api()->time_free(event);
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
    PulseLoop* loop;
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
    PulseLoop* loop;
};

void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* answer = static_cast<SourceAnswer*>(data);
    if (eol == 0 && info != nullptr) {
        answer->device = PulseConnection::Device{
            info->name,
            SampleFormat{info->sample_spec.rate, info->sample_spec.channels, SampleType::float32},
            info->monitor_of_sink != PA_INVALID_INDEX};
    }
    signalLoop(answer->loop);
}

struct SinkAnswer {
    std::vector<std::string> names;
    std::string monitor;
    PulseLoop* loop;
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
    connection->loop_ = PulseLoop::create();
    if (connection->loop_ == nullptr) {
        return pulseError(PA_ERR_INTERNAL);
    }
    connection->context_ = pa_context_new(connection->loop_->api(), VELOMAR_IDENTIFIER);
    if (connection->context_ == nullptr) {
        return pulseError(PA_ERR_INTERNAL);
    }
    pa_context_set_state_callback(connection->context_, onState, connection.get());
    if (pa_context_connect(connection->context_, server.empty() ? nullptr : server.c_str(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return connection->lastError();
    }
    if (!connection->loop_->start()) {
        return pulseError(PA_ERR_INTERNAL);
    }
    std::optional<CaptureError> failure;
    {
        LoopLock lock(*connection->loop_);
        pa_context* context = connection->context_;
        const bool settled = waitLocked(*connection->loop_, context, timeout, [context] {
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
    const bool gathers = name.value().find("PipeWire") != std::string::npos;
    connection->gathers_ = gathers;
    connection->fragmentUsec_ = gathers ? kGatheredFragmentUsec : kFragmentUsec;
    if (!gathers) {
        connection->loop_->setRest(kPostedFragmentsRest);
    }
    return connection;
}

PulseConnection::~PulseConnection() {
    if (loop_ == nullptr) {
        return;
    }
    if (context_ != nullptr) {
        {
            LoopLock lock(*loop_);
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
        }
        loop_->stop();
        pa_context_unref(context_);
    }
}

void PulseConnection::onState(pa_context* context, void* data) {
    auto* self = static_cast<PulseConnection*>(data);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
        self->lost_ = true;
    }
    self->loop_->signal();
}

CaptureError PulseConnection::lastError() const {
    const int code = pa_context_errno(context_);
    return pulseError(code == PA_OK ? PA_ERR_CONNECTIONTERMINATED : code);
}

namespace {

// Runs an introspection operation to its end; false when it failed, was cut off or timed out.
bool finish(PulseLoop& loop, pa_context* context, pa_operation* operation,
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
    LoopLock lock(*loop_);
    ServerNames names{{}, {}, loop_.get(), {}};
    if (!finish(*loop_, context_, pa_context_get_server_info(context_, onServerInfo, &names),
                timeout)) {
        return lastError();
    }
    return names.serverName;
}

Result<std::optional<PulseConnection::Device>>
PulseConnection::defaultSource(std::chrono::milliseconds timeout) {
    LoopLock lock(*loop_);
    ServerNames names{{}, {}, loop_.get(), {}};
    if (!finish(*loop_, context_, pa_context_get_server_info(context_, onServerInfo, &names),
                timeout)) {
        return lastError();
    }
    if (names.defaultSource.empty()) {
        return std::optional<Device>();
    }
    SourceAnswer answer{std::nullopt, loop_.get()};
    finish(*loop_, context_,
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
    LoopLock lock(*loop_);
    ServerNames names{{}, {}, loop_.get(), {}};
    if (!finish(*loop_, context_, pa_context_get_server_info(context_, onServerInfo, &names),
                timeout)) {
        return lastError();
    }
    if (names.defaultSink.empty()) {
        return std::optional<std::string>();
    }
    SinkAnswer answer{{}, {}, loop_.get()};
    finish(
        *loop_, context_,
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
    LoopLock lock(*loop_);
    ServerNames names{{}, {}, loop_.get(), {}};
    if (!finish(*loop_, context_, pa_context_get_server_info(context_, onServerInfo, &names),
                timeout)) {
        return lastError();
    }
    SinkAnswer answer{{}, {}, loop_.get()};
    if (!finish(*loop_, context_, pa_context_get_sink_info_list(context_, onSinkInfo, &answer),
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
    LoopLock lock(*loop_);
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
    if (!finish(*loop_, context_,
                pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SERVER, answered, loop_.get()),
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
    stream->requestedAt_ = CaptureClock::now();

    std::optional<CaptureError> failure;
    {
        LoopLock lock(*loop_);
        stream->stream_ = pa_stream_new(context_, "capture", &spec, nullptr);
        if (stream->stream_ == nullptr) {
            return lastError();
        }
        pa_stream_set_state_callback(stream->stream_, PulseRecordStream::onState, stream.get());
        pa_stream_set_read_callback(stream->stream_, PulseRecordStream::onRead, stream.get());
        pa_stream_set_moved_callback(stream->stream_, PulseRecordStream::onMoved, stream.get());
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.tlength = static_cast<std::uint32_t>(-1);
        attributes.prebuf = static_cast<std::uint32_t>(-1);
        attributes.minreq = static_cast<std::uint32_t>(-1);
        attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragmentUsec_, &spec));
        // Moved by the server when its device goes, a microphone's stream lands on whatever source
        // the server falls back to, a sink's monitor too, and PulseAudio moves a monitor's stream
        // onto a new default source, the microphone: a stream stays, ends with its device, and the
        // session makes the next one. Under PipeWire's server a monitor's stream kept there lay
        // 40 ms from its twin on a new sink: there it may move, and ends once it is moved.
        // Monitors are named after their sink, as both servers name them.
        const bool mayMove = gathers_ && device.size() > 8 && device.ends_with(".monitor");
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                          (mayMove ? 0 : PA_STREAM_DONT_MOVE));
        if (pa_stream_connect_record(stream->stream_, device.empty() ? nullptr : device.c_str(),
                                     &attributes, flags) < 0) {
            failure = lastError();
        } else {
            pa_stream* raw = stream->stream_;
            const bool settled = waitLocked(*loop_, context_, timeout, [raw] {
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
    LoopLock lock(*connection_->loop_);
    if (timing_ != nullptr) {
        pa_operation_cancel(timing_);
        pa_operation_unref(timing_);
    }
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
        pa_stream_disconnect(stream_);
    }
    pa_stream_unref(stream_);
}

void PulseRecordStream::onMoved(pa_stream*, void* data) {
    static_cast<PulseRecordStream*>(data)->ended_ = true; // what it gives now is another device's
}

void PulseRecordStream::onState(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseRecordStream*>(data);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
        self->ended_ = true;
    }
    self->connection_->loop_->signal();
}

// The first frames wait in the stream's queue for one round trip, for the server's timing to
// place them; after that the timing is asked for again once a second (each answer wakes the event
// thread, as a fragment does), and frames go out as they come.
void PulseRecordStream::onRead(pa_stream* stream, std::size_t, void* data) {
    auto* self = static_cast<PulseRecordStream*>(data);
    if (self->timing_ == nullptr && self->framesDelivered_ >= self->nextTiming_) {
        self->timing_ = pa_stream_update_timing_info(stream, onTiming, self);
        self->nextTiming_ = self->framesDelivered_ + self->format_.sampleRate;
    }
    if (self->windowOrigin_ || self->timing_ == nullptr) {
        self->deliver();
    }
}

void PulseRecordStream::onTiming(pa_stream* stream, int success, void* data) {
    auto* self = static_cast<PulseRecordStream*>(data);
    if (self->timing_ != nullptr) {
        pa_operation_unref(self->timing_);
        self->timing_ = nullptr;
    }
    const pa_timing_info* timing = success != 0 ? pa_stream_get_timing_info(stream) : nullptr;
    if (timing != nullptr && !timing->write_index_corrupt && timing->write_index >= 0) {
        // At the server's timestamp the source had captured every frame the stream was given
        // (write_index) and those still in the device (source_usec); a monitor's frames are given
        // as its sink renders them, the sink's latency (sink_usec) before they play. The timestamp
        // is the server's wall clock, on the machine the engine runs on.
        const auto wallNow = std::chrono::system_clock::now();
        const auto steadyNow = CaptureClock::now();
        const auto stamp = std::chrono::system_clock::time_point(
            std::chrono::seconds(timing->timestamp.tv_sec) +
            std::chrono::microseconds(timing->timestamp.tv_usec));
        const auto at =
            steadyNow - std::chrono::duration_cast<CaptureClock::duration>(wallNow - stamp);
        const double rate = self->format_.sampleRate;
        const double captured =
            static_cast<double>(timing->write_index) /
                static_cast<double>(self->format_.bytesPerFrame()) +
            (static_cast<double>(timing->source_usec) - static_cast<double>(timing->sink_usec)) *
                rate / 1e6;
        // No frame of the stream was captured before the stream was asked for (a source that
        // makes its frames ahead, or a sink's change of latency, can make the figures say so).
        const auto estimate =
            std::max(self->requestedAt_, at - std::chrono::duration_cast<CaptureClock::duration>(
                                                  std::chrono::duration<double>(captured / rate)));
        // A late answer only makes an estimate late, so the least of the last two is kept (one to
        // two seconds): short enough for the source's clock to drift by no more than a few frames.
        if (self->framesDelivered_ >= self->windowEnd_) {
            self->origin_ = self->windowOrigin_;
            self->windowOrigin_.reset();
            self->windowEnd_ = self->framesDelivered_ + self->format_.sampleRate;
        }
        if (!self->windowOrigin_ || estimate < *self->windowOrigin_) {
            self->windowOrigin_ = estimate;
        }
    }
    self->deliver();
}

void PulseRecordStream::deliver() {
    const std::size_t frameBytes = format_.bytesPerFrame();
    const std::uint64_t rate = format_.sampleRate;
    auto span = [rate](std::uint64_t frames) {
        return std::chrono::microseconds(static_cast<std::int64_t>(frames * 1000000 / rate));
    };
    if (!windowOrigin_) {
        // Without the server's timing: every frame readable now was captured by now.
        const std::uint64_t readable = pa_stream_readable_size(stream_) / frameBytes;
        windowOrigin_ = CaptureClock::now() - span(framesDelivered_ + readable);
        windowEnd_ = framesDelivered_ + rate;
    }
    const auto origin = origin_ && *origin_ < *windowOrigin_ ? *origin_ : *windowOrigin_;
    for (;;) {
        const void* bytes = nullptr;
        std::size_t size = 0;
        if (pa_stream_peek(stream_, &bytes, &size) < 0 || size == 0) {
            return;
        }
        const std::size_t frames = size / frameBytes;
        if (frames > 0 && !ended_) {
            handler_(bytes, frames, origin + span(framesDelivered_));
            framesDelivered_ += frames;
        }
        pa_stream_drop(stream_);
    }
}

} // namespace mirvo
