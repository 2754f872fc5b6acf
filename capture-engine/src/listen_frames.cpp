// Placing a recording's frames on the clock: each file of the pair takes its streams' frames at
// their capture times, with silence where a stream gave none, and passes to the next file at a cut.
#include "listen_capture.hpp"

#include <algorithm>

namespace mirvo {

namespace {

std::int64_t nanosecondsBetween(CaptureClock::time_point from, CaptureClock::time_point to) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

CaptureClock::duration framesSpan(std::uint64_t frames, std::uint32_t rate) {
    return std::chrono::duration_cast<CaptureClock::duration>(
        std::chrono::nanoseconds(static_cast<std::int64_t>(frames * 1000000000ULL / rate)));
}

// Frames from one moment to another, to the nearest frame; negative when `to` comes first.
long long framesBetween(CaptureClock::time_point from, CaptureClock::time_point to,
                        std::uint32_t rate) {
    const std::int64_t ns = nanosecondsBetween(from, to);
    const long long scaled = static_cast<long long>(ns) * rate;
    return (scaled + (scaled >= 0 ? 500000000LL : -500000000LL)) / 1000000000LL;
}

// How many of the frames from capturedAt on were captured before the moment.
std::size_t framesBefore(CaptureClock::time_point capturedAt, CaptureClock::time_point moment,
                         std::uint32_t rate, std::size_t frames) {
    const std::int64_t ns = nanosecondsBetween(capturedAt, moment);
    if (ns <= 0) {
        return 0;
    }
    const auto before = static_cast<std::uint64_t>(
        (static_cast<long long>(ns) * rate + 999999999LL) / 1000000000LL);
    return static_cast<std::size_t>(std::min<std::uint64_t>(before, frames));
}

// Appends a stream's frames, or silence where it gave none, to those held back.
void hold(std::vector<unsigned char>& held, const void* data, std::size_t bytes) {
    if (data != nullptr) {
        const auto* begin = static_cast<const unsigned char*>(data);
        held.insert(held.end(), begin, begin + bytes);
    } else {
        held.resize(held.size() + bytes, 0);
    }
}

} // namespace

Result<void> MirvoListenSession::openMicFile(const std::filesystem::path& folder,
                                             SampleFormat format) {
    std::lock_guard lock(writeLock_);
    auto file = WavWriter::open(folder / "mic.wav", format);
    if (!file.ok()) {
        return file.error();
    }
    micTrack_ = Track{};
    micTrack_.file = std::move(file.value());
    // Its rate is set once the pair begins; the stream's frames wait for it.
    micHolding_ = true;
    micHeld_.clear();
    micHeldAt_.reset();
    return {};
}

Result<void> MirvoListenSession::openSystemFile(const std::filesystem::path& folder,
                                                SystemSegment& first) {
    std::lock_guard lock(writeLock_);
    auto file = WavWriter::open(folder / "system.wav", kSystemAudioFormat);
    // Its frames take their place from the pair's beginning, the held ones first.
    systemTrack_.file = file.ok() ? std::move(file.value()) : nullptr;
    systemTrack_.placed = 0;
    systemTrack_.endAt = pairZero_;
    if (!first.joined) {
        joinHeldFrames(first);
    }
    if (!file.ok()) {
        return file.error();
    }
    return {};
}

void MirvoListenSession::take(Track& track, std::uint64_t serial, const void* data,
                              std::size_t frames, CaptureClock::time_point capturedAt) {
    if (track.rate == 0) {
        return; // no recording
    }
    track.fed = true;
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (track.cutAt) {
        const std::size_t before = framesBefore(capturedAt, *track.cutAt, track.rate, frames);
        if (before > 0) {
            place(track, serial, bytes, before, capturedAt);
        }
        if (before == frames) {
            return;
        }
        passCut(track);
        cutPassed_.notify_all();
        if (bytes != nullptr && track.file) {
            bytes += before * track.file->format().bytesPerFrame();
        }
        capturedAt += framesSpan(before, track.rate);
        frames -= before;
    }
    place(track, serial, bytes, frames, capturedAt);
}

void MirvoListenSession::place(Track& track, std::uint64_t serial, const unsigned char* data,
                               std::size_t frames, CaptureClock::time_point capturedAt) {
    if (track.placed != serial) {
        // This stream's first frames in this file: after silence up to their capture time, or
        // without those that come before where the file stands.
        const long long offset = framesBetween(track.endAt, capturedAt, track.rate);
        if (offset < 0) {
            const std::size_t dropped = static_cast<std::size_t>(
                std::min<long long>(-offset, static_cast<long long>(frames)));
            if (data != nullptr && track.file) {
                data += dropped * track.file->format().bytesPerFrame();
            }
            capturedAt += framesSpan(dropped, track.rate);
            frames -= dropped;
            if (frames == 0) {
                return;
            }
        } else if (offset > 0 && track.file) {
            (void)track.file->writeSilence(static_cast<std::size_t>(offset));
        }
        track.placed = serial;
    }
    if (track.file) {
        (void)(data != nullptr ? track.file->write(data, frames)
                               : track.file->writeSilence(frames));
    }
    track.endAt = capturedAt + framesSpan(frames, track.rate);
}

void MirvoListenSession::keepTimeLine(Track& track, CaptureClock::time_point at) {
    if (!track.lost || track.rate == 0) {
        return;
    }
    if (track.cutAt && *track.cutAt < at) {
        at = *track.cutAt; // the time after a cut belongs to the next file
    }
    const long long frames = framesBetween(track.endAt, at, track.rate);
    if (frames > 0) {
        if (track.file) {
            (void)track.file->writeSilence(static_cast<std::size_t>(frames));
        }
        track.endAt += framesSpan(static_cast<std::uint64_t>(frames), track.rate);
    }
    // The next stream's first frames take their place after this silence.
    track.placed = 0;
}

void MirvoListenSession::passCut(Track& track) {
    track.file = std::move(track.next); // closes the file before the cut
    track.placed = 0;
    track.endAt = *track.cutAt;
    track.cutAt.reset();
}

void MirvoListenSession::cutPair(std::unique_lock<std::mutex>& lock, CaptureClock::time_point at) {
    micTrack_.cutAt = at;
    systemTrack_.cutAt = at;
    auto waiting = [](const Track& track) {
        return track.cutAt && track.fed;
    };
    cutPassed_.wait_for(lock, settings_.drainWait,
                        [&] { return !waiting(micTrack_) && !waiting(systemTrack_); });
    for (Track* track : {&micTrack_, &systemTrack_}) {
        if (track->cutAt) {
            keepTimeLine(*track, *track->cutAt);
            passCut(*track);
        }
    }
}

void MirvoListenSession::joinHeldFrames(SystemSegment& segment) {
    segment.joined = true;
    if (!segment.heldAt) {
        return;
    }
    const std::vector<unsigned char> held = std::move(segment.held);
    segment.held = {};
    take(systemTrack_, segment.serial, held.data(),
         held.size() / kSystemAudioFormat.bytesPerFrame(), *segment.heldAt);
}

void MirvoListenSession::closePair() {
    std::lock_guard lock(writeLock_);
    // Frames still held back go into the file before it closes.
    if (joining_ && !joining_->joined) {
        joinHeldFrames(*joining_);
    }
    joining_.reset();
    writing_.reset();
    micTrack_ = Track{};
    micHolding_ = false;
    micHeld_ = {};
    micHeldAt_.reset();
    systemTrack_ = Track{};
}

void MirvoListenSession::micTapWriter(std::uint64_t serial, const void* data, std::size_t frames,
                                      CaptureClock::time_point capturedAt) {
    std::lock_guard lock(writeLock_);
    if (micHolding_) {
        if (!micHeldAt_) {
            micHeldAt_ = capturedAt;
        }
        hold(micHeld_, data, frames * micTrack_.file->format().bytesPerFrame());
        return;
    }
    const std::uint64_t placed = micTrack_.placed;
    take(micTrack_, serial, data, frames, capturedAt);
    if (micTrack_.placed != placed) {
        cutPassed_.notify_all(); // a new stream's first frames: the one before may go
    }
}

void MirvoListenSession::writeSystemFrames(SystemSegment& segment, const void* data,
                                           std::size_t frames,
                                           CaptureClock::time_point capturedAt) {
    std::lock_guard lock(writeLock_);
    const std::uint32_t rate = kSystemAudioFormat.sampleRate;
    if (segment.cutAt) {
        // The stream that replaces this one takes the frames from the cut on.
        const std::size_t before = framesBefore(capturedAt, *segment.cutAt, rate, frames);
        if (before < frames && !segment.passed) {
            segment.passed = true;
            cutPassed_.notify_all();
        }
        frames = before;
        if (frames == 0) {
            return;
        }
    }
    if (!segment.joined) {
        const std::size_t bytes = frames * kSystemAudioFormat.bytesPerFrame();
        if (!segment.heldAt) {
            segment.heldAt = capturedAt;
            cutPassed_.notify_all();
        }
        hold(segment.held, data, bytes);
        return;
    }
    take(systemTrack_, segment.serial, data, frames, capturedAt);
}

} // namespace mirvo
