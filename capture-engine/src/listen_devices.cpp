// The system audio's streams: the first one, made beside the start, and those that follow the
// default sink.
#include "listen_capture.hpp"

namespace mirvo {

void MirvoListenSession::startSystemAudio(const std::shared_ptr<Capture>& capture,
                                          SystemPermissions& permissions,
                                          std::chrono::milliseconds wait) {
    // The session is touched only under capture->mutex once the recording is known not to have
    // ended: until then it may have been stopped, or the session destroyed.
    const auto segment = [&]() -> std::shared_ptr<SystemSegment> {
        auto content = permissions.shareableContentWaiting(wait);
        if (!content.ok() || content.value().displays.empty()) {
            return nullptr;
        }
        // Watched before the first look-up, so that no change after it goes unseen.
        const auto watch = capture->watch;
        (void)capture->connection->watchDefaultSink([watch] { watch->notify(false); });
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
    if (!segment) {
        return;
    }
    if (!capture->awaitStart()) {
        return; // the failed start has ended the stream
    }
    {
        std::lock_guard lock(capture->mutex);
        if (capture->stopped) {
            return;
        }
        (void)openSystemFile(capture->folder, *segment);
    }
    followDefaultSink(capture);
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

void MirvoListenSession::followDefaultSink(const std::shared_ptr<Capture>& capture) {
    Capture::SinkWatch& watch = *capture->watch;
    for (;;) {
        {
            std::unique_lock lock(watch.mutex);
            watch.changed.wait(lock, [&] { return watch.pending || watch.ended; });
            if (watch.ended) {
                return;
            }
            watch.pending = false;
        }
        // Without a default sink, or without an answer, the capture stays where it is.
        auto monitor = capture->connection->defaultSinkMonitor();
        if (!monitor.ok() || !monitor.value()) {
            continue;
        }
        auto segment = std::make_shared<SystemSegment>();
        CaptureClock::time_point madeAt;
        {
            std::lock_guard lock(capture->mutex);
            if (capture->stopped || capture->stopping) {
                return;
            }
            if (*monitor.value() == capture->monitor) {
                continue;
            }
            {
                std::lock_guard files(writeLock_);
                segment->serial = ++segmentSerial_;
                segment->joined = false;
                joining_ = segment;
            }
            auto stream = recordSystemAudio(*capture, *monitor.value(), segment);
            if (!stream.ok()) {
                std::lock_guard files(writeLock_);
                joining_.reset();
                continue;
            }
            madeAt = settings_.clock();
            capture->incoming = std::move(stream.value());
            capture->monitor = *monitor.value();
        }
        handOverSystemAudio(capture, segment, madeAt);
    }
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
