#include "listen_session.hpp"

#include "capture_error.hpp"
#include "fresh_pair.hpp"
#include "linux/pulse_audio_source.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <glib.h>
#include <mirvo/white_space.hpp>
#include <thread>

namespace mirvo {

// The running streams of one recording and what its rotations need. The system-audio task holds
// it too: `stopped` tells it that the recording it was started for has ended, `started` that the
// start it runs beside has succeeded.
struct MirvoListenSession::Capture {
    std::shared_ptr<AudioConnection> connection;
    std::unique_ptr<AudioStream> microphone;
    std::filesystem::path folder;
    SampleFormat micFormat;
    std::int64_t chunkIndex = 0; // the index of the next rotation

    // The start's outcome, for the system-audio task that runs beside it, and that task's first
    // stream, for the start.
    std::mutex settleMutex;
    std::condition_variable settled;
    bool started = false;
    bool ended = false;
    bool systemTried = false; // the first system stream is made, or will not be

    // Held by a hand-over from one system stream to the next, and by the stop from the moment
    // `stopping` is set: a hand-over then ends at once, and none begins.
    std::mutex handOverMutex;
    std::atomic<bool> stopping{false};

    std::mutex mutex; // guards the four below
    bool stopped = false;
    std::unique_ptr<AudioStream> stream;
    std::unique_ptr<AudioStream> incoming; // the stream that replaces `stream`, until it joins
    std::string monitor;                   // the device of the newest of the two

    // Tells the system-audio task that the default sink may have changed, or that the recording
    // stopped. The connection's own thread calls in here, so nothing that waits for it holds it.
    struct SinkWatch {
        std::mutex mutex;
        std::condition_variable changed;
        bool pending = false;
        bool ended = false;
        void notify(bool end) {
            {
                std::lock_guard lock(mutex);
                pending = true;
                ended = ended || end;
            }
            changed.notify_all();
        }
    };
    const std::shared_ptr<SinkWatch> watch = std::make_shared<SinkWatch>();

    // Ends the captures of a start that failed, or of a stop: the system-audio task makes none
    // after this.
    std::vector<std::unique_ptr<AudioStream>> end() {
        std::vector<std::unique_ptr<AudioStream>> streams;
        {
            std::lock_guard lock(this->mutex);
            stopped = true;
            streams.push_back(std::move(stream));
            streams.push_back(std::move(incoming));
        }
        settle(false);
        watch->notify(true);
        return streams;
    }
    void settle(bool success) {
        {
            std::lock_guard lock(settleMutex);
            started = started || success;
            ended = ended || !success;
        }
        settled.notify_all();
    }
    void systemStreamTried() {
        {
            std::lock_guard lock(settleMutex);
            systemTried = true;
        }
        settled.notify_all();
    }
    // Waits, at most `timeout`, until the first system stream is made or will not be.
    void awaitSystemStream(std::chrono::milliseconds timeout) {
        std::unique_lock lock(settleMutex);
        settled.wait_for(lock, timeout, [&] { return systemTried || ended; });
    }
    // Waits for the start's outcome; true when it succeeded.
    bool awaitStart() {
        std::unique_lock lock(settleMutex);
        settled.wait(lock, [&] { return started || ended; });
        return started && !ended;
    }
};

namespace {

std::string newLowerCaseUuid() {
    gchar* uuid = g_uuid_string_random();
    std::string text(uuid);
    g_free(uuid);
    return text;
}

constexpr std::uint64_t kMicrophoneSerial = 1;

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

// A reference names one folder inside the root, never a path that leaves it.
bool isPlainFolderName(const std::string& reference) {
    return reference != "." && reference.find('/') == std::string::npos &&
           reference.find('\\') == std::string::npos && reference.find("..") == std::string::npos;
}

std::uint64_t wholeSecondsSince(CaptureClock::time_point start) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(CaptureClock::now() - start).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// Moves file to its numbered name, replacing an older one; failures leave things as they are.
void moveAside(const std::filesystem::path& file, const std::filesystem::path& target) {
    std::error_code ignored;
    if (!std::filesystem::exists(file, ignored)) {
        return;
    }
    std::filesystem::remove(target, ignored);
    std::filesystem::rename(file, target, ignored);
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

MirvoListenSession::MirvoListenSession(std::shared_ptr<AudioSource> audio,
                                       std::shared_ptr<SystemPermissions> permissions,
                                       ListenSessionSettings settings)
    : audio_(std::move(audio)), permissions_(std::move(permissions)),
      settings_(std::move(settings)) {}

MirvoListenSession::~MirvoListenSession() {
    (void)stop();
}

MirvoListenSession& MirvoListenSession::sharedSession() {
    // Never destroyed: no recording is stopped when the process ends.
    static auto* session =
        new MirvoListenSession(std::make_shared<PulseAudioSource>(""), systemPermissions());
    return *session;
}

SessionPhase MirvoListenSession::phase() const {
    std::lock_guard lock(stateLock_);
    return phase_;
}

Result<void> MirvoListenSession::beginListening(const std::string& rootDir,
                                                const std::string& localRef) {
    MIRVO_ASSERT_MAIN_THREAD();
    {
        std::lock_guard lock(stateLock_);
        if (phase_ != SessionPhase::idle) {
            return makeCaptureError(CaptureErrorCode::alreadyListening, "Already listening.");
        }
        phase_ = SessionPhase::starting;
    }
    auto capture = std::make_shared<Capture>();
    std::string reference = text::trimWhiteSpace(localRef);
    auto started = [&]() -> Result<void> {
        if (reference.empty()) {
            reference = newLowerCaseUuid();
        } else if (!isPlainFolderName(reference)) {
            return CaptureError{kCaptureDomain, 0, "Invalid localRef."};
        }
        capture->folder = std::filesystem::path(rootDir) / reference;
        std::error_code created;
        std::filesystem::create_directories(capture->folder, created);
        if (created) {
            return systemError(created.value());
        }
        // A call's audio is readable by its owner alone, whatever the umask left.
        std::filesystem::permissions(capture->folder, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, created);
        if (created) {
            return systemError(created.value());
        }
        auto unavailable = [] {
            return makeCaptureError(CaptureErrorCode::microphoneUnavailable,
                                    "Microphone is not available.");
        };
        auto connection = audio_->open();
        if (!connection.ok()) {
            return unavailable();
        }
        capture->connection = std::move(connection.value());
        // The system audio's stream is made beside the microphone's, so that its own start (a
        // few round trips, and a cycle of the server) passes before the pair begins, not after.
        std::thread([this, capture, permissions = permissions_,
                     wait = settings_.shareableContentWait] {
            startSystemAudio(capture, *permissions, wait);
        }).detach();
        auto source = capture->connection->defaultSource();
        if (!source.ok() || !source.value() || source.value()->format.sampleRate == 0 ||
            source.value()->format.channels == 0) {
            return unavailable();
        }
        capture->micFormat = source.value()->format;
        if (auto opened = openMicFile(capture->folder, capture->micFormat); !opened.ok()) {
            return opened;
        }
        auto microphone = capture->connection->record(
            source.value()->name, capture->micFormat,
            [this](const void* data, std::size_t frames, CaptureClock::time_point capturedAt) {
                micTapWriter(data, frames, capturedAt);
            });
        if (!microphone.ok()) {
            closePair();
            return makeCaptureError(CaptureErrorCode::microphoneUnavailable,
                                    "Microphone did not start.");
        }
        capture->microphone = std::move(microphone.value());
        // A monitor stream gets only what its sink renders after it joins: the start returns once
        // the system stream is there too, so that what plays from then on is in both files.
        capture->awaitSystemStream(settings_.systemStreamWait);
        return {};
    }();
    if (!started) {
        capture->microphone.reset();
        capture->end();
        std::lock_guard lock(stateLock_);
        phase_ = SessionPhase::idle;
        return started;
    }
    {
        // The pair begins now: the frames captured from here on are the recording's.
        std::lock_guard files(writeLock_);
        pairZero_ = settings_.clock();
        micTrack_.rate = capture->micFormat.sampleRate;
        micTrack_.endAt = pairZero_;
        micTrack_.placed = 0;
        micHolding_ = false;
        if (micHeldAt_) {
            // Those captured before the pair began are left out by their placing.
            take(micTrack_, kMicrophoneSerial, micHeld_.data(),
                 micHeld_.size() / capture->micFormat.bytesPerFrame(), *micHeldAt_);
        }
        micHeld_ = {};
        micHeldAt_.reset();
        systemTrack_ = Track{};
        systemTrack_.rate = kSystemAudioFormat.sampleRate;
        systemTrack_.endAt = pairZero_;
    }
    {
        std::lock_guard lock(stateLock_);
        capture_ = capture;
        recording_ = Recording{reference, CaptureClock::now()};
        phase_ = SessionPhase::listening;
    }
    capture->settle(true);
    return {};
}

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

void MirvoListenSession::micTapWriter(const void* data, std::size_t frames,
                                      CaptureClock::time_point capturedAt) {
    std::lock_guard lock(writeLock_);
    if (micHolding_) {
        if (!micHeldAt_) {
            micHeldAt_ = capturedAt;
        }
        hold(micHeld_, data, frames * micTrack_.file->format().bytesPerFrame());
        return;
    }
    take(micTrack_, kMicrophoneSerial, data, frames, capturedAt);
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

ListenResult MirvoListenSession::endListening() {
    MIRVO_ASSERT_MAIN_THREAD();
    return stop();
}

ListenResult MirvoListenSession::stop() {
    Recording recording;
    {
        std::lock_guard lock(stateLock_);
        if (phase_ != SessionPhase::listening) {
            return ListenResult{};
        }
        phase_ = SessionPhase::stopping;
        recording = recording_;
    }
    const auto capture = std::move(capture_);
    capture->stopping = true;
    {
        std::lock_guard files(writeLock_);
        cutPassed_.notify_all();
    }
    std::lock_guard handing(capture->handOverMutex);
    {
        // Both files end at this moment, with what the streams captured up to it.
        std::unique_lock files(writeLock_);
        if (joining_ && !joining_->joined) {
            joinHeldFrames(*joining_);
        }
        cutPair(files, settings_.clock());
    }
    auto streams = capture->end();
    streams.clear();
    capture->microphone.reset();
    closePair();
    ListenResult result;
    result.localRef = recording.localRef;
    result.durationSeconds = wholeSecondsSince(recording.startedAt);
    result.byteSize = static_cast<std::uint64_t>(folderByteSize(capture->folder));
    std::lock_guard lock(stateLock_);
    recording_ = Recording{};
    phase_ = SessionPhase::idle;
    return result;
}

ListenStatus MirvoListenSession::statusDictionary() const {
    std::lock_guard lock(stateLock_);
    ListenStatus status;
    status.listening = phase_ == SessionPhase::listening || phase_ == SessionPhase::stopping;
    if (status.listening) {
        status.elapsedSeconds = wholeSecondsSince(recording_.startedAt);
        status.localRef = recording_.localRef;
    }
    return status;
}

std::optional<PendingRotation> MirvoListenSession::rotateChunk() {
    MIRVO_ASSERT_MAIN_THREAD();
    if (!capture_) {
        return std::nullopt;
    }
    const PendingRotation rotation = rotatedPair(capture_->folder, capture_->chunkIndex);
    auto fresh = openFreshPair(capture_->folder, capture_->micFormat);
    if (!fresh.ok()) {
        return std::nullopt; // no room for a header: the current pair goes on
    }
    {
        // The pair moves to its numbered names while it is still written: the frames captured
        // before this moment go into it, the later ones into the fresh pair, which both streams
        // therefore begin at the same moment.
        std::unique_lock files(writeLock_);
        const auto at = settings_.clock();
        moveAside(capture_->folder / "mic.wav", rotation.mic);
        moveAside(capture_->folder / "system.wav", rotation.system);
        placeFreshPair(capture_->folder);
        micTrack_.next = std::move(fresh.value().mic);
        systemTrack_.next = std::move(fresh.value().system);
        pairZero_ = at;
        cutPair(files, at);
    }
    ++capture_->chunkIndex;
    return rotation;
}

bool MirvoListenSession::holds(const std::string& reference) const {
    std::lock_guard lock(stateLock_);
    return phase_ == SessionPhase::listening && recording_.localRef == reference;
}

void MirvoListenSession::discardLocal(const std::string& dir) {
    std::string name = dir;
    while (name.size() > 1 && name.back() == '/') {
        name.pop_back();
    }
    name = std::filesystem::path(name).filename().string();
    // Only a path that ends in a folder's name is deleted: never "", "/", "." or "..".
    if (name.empty() || name == "/" || name == "." || name == "..") {
        return;
    }
    if (holds(name)) {
        // Checked again on the main thread, where the recording cannot change under the check.
        (void)runOnMainThread<Unit>([&]() -> Result<Unit> {
            if (holds(name)) {
                (void)endListening();
            }
            return Unit{};
        });
    }
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(dir), ignored);
}

std::int64_t folderByteSize(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::recursive_directory_iterator entries(
        folder, std::filesystem::directory_options::skip_permission_denied, error);
    if (error) {
        return 0;
    }
    std::int64_t total = 0;
    for (auto it = entries; it != std::filesystem::recursive_directory_iterator();
         it.increment(error)) {
        if (error) {
            break;
        }
        std::error_code sizeError;
        if (it->is_regular_file(sizeError)) {
            const auto size = it->file_size(sizeError);
            if (!sizeError) {
                total += static_cast<std::int64_t>(size);
            }
        }
    }
    return total;
}

Result<std::optional<PendingRotation>> rotateRunningRecording() {
    auto& session = MirvoListenSession::sharedSession();
    return session.runOnMainThread<std::optional<PendingRotation>>(
        [&session]() -> Result<std::optional<PendingRotation>> { return session.rotateChunk(); });
}

} // namespace mirvo
