// The recording's streams after its start: the first system stream, made beside the start, and
// then the following of the server's defaults, of devices that go and come, and of the server.
#include "listen_capture.hpp"

namespace mirvo {

void MirvoListenSession::startSystemAudio(const std::shared_ptr<Capture>& capture,
                                          SystemPermissions& permissions,
                                          std::chrono::milliseconds wait) {
    // The session is touched only under capture->mutex once the recording is known not to have
    // ended: until then it may have been stopped, or the session destroyed.
    // Watched before the first look-up, so that no change after it goes unseen.
    const auto watch = capture->watch;
    (void)capture->connection->watchDefaults([watch] { watch->notify(false); });
    const auto segment = [&]() -> std::shared_ptr<SystemSegment> {
        auto content = permissions.shareableContentWaiting(wait);
        if (!content.ok() || content.value().displays.empty()) {
            return nullptr;
        }
        auto monitor = capture->connection->defaultSinkMonitor();
        if (!monitor.ok() || !monitor.value()) {
            return nullptr;
        }
        std::lock_guard lock(capture->mutex);
        if (capture->stopped) {
            return nullptr;
        }
        // Its frames are held until the start has succeeded and the file is open; those
        // captured before the pair began are then left out.
        auto made = std::make_shared<SystemSegment>();
        made->joined = false;
        {
            std::lock_guard files(writeLock_);
            made->serial = ++segmentSerial_;
            writing_ = made;
        }
        auto stream = recordSystemAudio(*capture, *monitor.value(), made);
        if (!stream.ok()) {
            return nullptr;
        }
        capture->stream = std::move(stream.value());
        capture->monitor = *monitor.value();
        return made;
    }();
    capture->systemStreamTried();
    if (!capture->awaitStart()) {
        return; // the failed start has ended the stream
    }
    FollowTimes times{};
    {
        std::lock_guard lock(capture->mutex);
        if (capture->stopped) {
            return;
        }
        if (segment) {
            capture->systemAudio = true;
            (void)openSystemFile(capture->folder, *segment);
        }
        times = FollowTimes{settings_.followTick, settings_.reconnectEvery};
    }
    followDevices(capture, times);
}

Result<std::unique_ptr<AudioStream>>
MirvoListenSession::recordSystemAudio(Capture& capture, const std::string& monitor,
                                      const std::shared_ptr<SystemSegment>& segment) {
    return capture.connection->record(
        monitor, kSystemAudioFormat,
        [this, segment](const void* data, std::size_t frames, CaptureClock::time_point capturedAt) {
            writeSystemFrames(*segment, data, frames, capturedAt);
        });
}

Result<std::unique_ptr<AudioStream>> MirvoListenSession::recordMicrophone(Capture& capture,
                                                                          const std::string& source,
                                                                          std::uint64_t serial) {
    return capture.connection->record(
        source, capture.micFormat,
        [this, serial](const void* data, std::size_t frames, CaptureClock::time_point capturedAt) {
            micTapWriter(serial, data, frames, capturedAt);
        });
}

// Every `this` below is reached under capture->mutex while the recording has not stopped, or
// under handOverMutex while it is not stopping: the session may be gone once its stop returned.
void MirvoListenSession::followDevices(const std::shared_ptr<Capture>& capture, FollowTimes times) {
    Capture::SinkWatch& watch = *capture->watch;
    bool tried = false; // a lost connection has been tried again, last at triedAt
    CaptureClock::time_point triedAt{};
    for (;;) {
        bool changed = false;
        {
            std::unique_lock lock(watch.mutex);
            watch.changed.wait_for(lock, times.tick, [&] { return watch.pending || watch.ended; });
            if (watch.ended) {
                return;
            }
            changed = watch.pending;
            watch.pending = false;
        }
        if (!dropEndedStreams(*capture)) {
            return;
        }
        if (capture->connection->lost()) {
            const auto now = CaptureClock::now();
            if (tried && now - triedAt < times.reconnectEvery) {
                continue;
            }
            tried = true;
            triedAt = now;
            auto connection = capture->audio->open();
            if (!connection.ok()) {
                continue;
            }
            const auto shared = capture->watch;
            (void)connection.value()->watchDefaults([shared] { shared->notify(false); });
            std::lock_guard lock(capture->mutex);
            if (capture->stopped) {
                return;
            }
            capture->connection = std::move(connection.value());
            tried = false;
        }
        bool anyLost = false;
        {
            std::lock_guard lock(capture->mutex);
            if (capture->stopped) {
                return;
            }
            anyLost = !capture->microphone || (capture->systemAudio && !capture->stream);
        }
        if (changed || anyLost) {
            followDefaultSource(capture);
            followDefaultSink(capture);
        }
    }
}

bool MirvoListenSession::dropEndedStreams(Capture& capture) {
    std::vector<std::unique_ptr<AudioStream>> ended;
    std::lock_guard lock(capture.mutex);
    if (capture.stopped) {
        return false;
    }
    const bool lost = capture.connection->lost();
    std::lock_guard files(writeLock_);
    if (capture.microphone && (lost || capture.microphone->ended())) {
        ended.push_back(std::move(capture.microphone));
        micTrack_.lost = true;
        micTrack_.fed = false;
    }
    if (capture.stream && (lost || capture.stream->ended())) {
        ended.push_back(std::move(capture.stream));
        writing_.reset();
        systemTrack_.lost = true;
        systemTrack_.fed = false;
    }
    const auto now = settings_.clock();
    keepTimeLine(micTrack_, now);
    keepTimeLine(systemTrack_, now);
    return true;
}

void MirvoListenSession::followDefaultSource(const std::shared_ptr<Capture>& capture) {
    // Never a sink's monitor: that is the system audio, which its own file holds.
    auto source = capture->connection->defaultSource();
    if (!source.ok() || !source.value() || source.value()->monitor) {
        return;
    }
    const std::string name = source.value()->name;
    std::lock_guard handing(capture->handOverMutex);
    if (capture->stopping) {
        return;
    }
    std::unique_ptr<AudioStream> previous;
    std::uint64_t serial = 0;
    {
        std::lock_guard lock(capture->mutex);
        if (capture->stopped || (capture->microphone && capture->micDevice == name)) {
            return;
        }
        {
            std::lock_guard files(writeLock_);
            serial = ++segmentSerial_;
            micTrack_.lost = false; // the new stream's frames take their place after the gap
        }
        auto stream = recordMicrophone(*capture, name, serial);
        if (!stream.ok()) {
            std::lock_guard files(writeLock_);
            micTrack_.lost = !capture->microphone;
            return;
        }
        previous = std::move(capture->microphone);
        capture->microphone = std::move(stream.value());
        capture->micDevice = name;
    }
    if (previous) {
        // The source before records on until the new one delivers, which takes its place from
        // the end of what the one before gave.
        std::unique_lock files(writeLock_);
        cutPassed_.wait_for(files, settings_.drainWait,
                            [&] { return micTrack_.placed == serial || capture->stopping; });
    }
}

void MirvoListenSession::followDefaultSink(const std::shared_ptr<Capture>& capture) {
    // Without a default sink, or without an answer, the capture stays where it is.
    auto monitor = capture->connection->defaultSinkMonitor();
    if (!monitor.ok() || !monitor.value()) {
        return;
    }
    auto segment = std::make_shared<SystemSegment>();
    CaptureClock::time_point madeAt;
    {
        std::lock_guard lock(capture->mutex);
        if (capture->stopped || capture->stopping || !capture->systemAudio) {
            return;
        }
        if (capture->stream && *monitor.value() == capture->monitor) {
            return;
        }
        const bool fresh = !capture->stream; // the one before has ended: nothing to hand over
        {
            std::lock_guard files(writeLock_);
            segment->serial = ++segmentSerial_;
            segment->joined = fresh;
            if (fresh) {
                writing_ = segment;
                systemTrack_.lost = false;
            } else {
                joining_ = segment;
            }
        }
        auto stream = recordSystemAudio(*capture, *monitor.value(), segment);
        if (!stream.ok()) {
            std::lock_guard files(writeLock_);
            if (fresh) {
                writing_.reset();
                systemTrack_.lost = true;
            } else {
                joining_.reset();
            }
            return;
        }
        capture->monitor = *monitor.value();
        if (fresh) {
            capture->stream = std::move(stream.value());
            return;
        }
        madeAt = settings_.clock();
        capture->incoming = std::move(stream.value());
    }
    handOverSystemAudio(capture, segment, madeAt);
}

void MirvoListenSession::handOverSystemAudio(const std::shared_ptr<Capture>& capture,
                                             const std::shared_ptr<SystemSegment>& segment,
                                             CaptureClock::time_point madeAt) {
    std::lock_guard handing(capture->handOverMutex);
    if (capture->stopping) {
        return; // the stop ends the new stream too; the session may be gone once it returned
    }
    {
        // The stream before writes on until it has delivered what it captured up to the new
        // one's first frame (or, while nothing plays on the new sink, up to its making).
        std::unique_lock files(writeLock_);
        cutPassed_.wait_for(files, settings_.drainWait,
                            [&] { return segment->heldAt.has_value() || capture->stopping; });
        if (writing_) {
            writing_->cutAt = segment->heldAt.value_or(madeAt);
            const auto previous = writing_;
            cutPassed_.wait_for(files, settings_.drainWait,
                                [&] { return previous->passed || capture->stopping; });
        }
    }
    std::unique_ptr<AudioStream> previous;
    {
        std::lock_guard lock(capture->mutex);
        if (capture->stopped) {
            return; // the stop ends both streams and writes what is held
        }
        previous = std::move(capture->stream);
        capture->stream = std::move(capture->incoming);
    }
    previous.reset(); // no frame of it comes after this
    std::lock_guard files(writeLock_);
    if (joining_ == segment) {
        joinHeldFrames(*segment);
        writing_ = segment;
        joining_.reset();
    }
}

} // namespace mirvo
