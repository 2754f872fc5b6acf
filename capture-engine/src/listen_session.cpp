#include "listen_session.hpp"

#include "capture_error.hpp"
#include "linux/pulse_audio_source.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <glib.h>
#include <mirvo/white_space.hpp>
#include <thread>

namespace mirvo {

// The running streams of one recording and what its rotations need. The system-audio task holds
// it too: `stopped` tells it that the recording it was started for has ended.
struct MirvoListenSession::Capture {
    std::shared_ptr<AudioConnection> connection;
    std::unique_ptr<AudioStream> microphone;
    std::filesystem::path folder;
    SampleFormat micFormat;
    std::int64_t chunkIndex = 0; // the index of the next rotation

    std::mutex mutex; // guards the three below
    bool stopped = false;
    std::unique_ptr<AudioStream> stream;
    std::string monitor; // the device of `stream`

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
};

namespace {

std::string newLowerCaseUuid() {
    gchar* uuid = g_uuid_string_random();
    std::string text(uuid);
    g_free(uuid);
    return text;
}

// How long the second file of a pair, and a system-audio stream that replaces another, hold their
// first frames while their capture time settles: a few fragments, even of the largest.
constexpr std::chrono::milliseconds kAlignmentHold{1000};

std::chrono::microseconds framesSpan(std::uint64_t frames, std::uint32_t rate) {
    return std::chrono::microseconds(static_cast<std::int64_t>(frames * 1000000 / rate));
}

bool holdsEnough(std::uint64_t frames, std::uint32_t rate) {
    return frames * 1000 >= static_cast<std::uint64_t>(kAlignmentHold.count()) * rate;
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
        return {};
    }();
    std::lock_guard lock(stateLock_);
    if (!started) {
        phase_ = SessionPhase::idle;
        return started;
    }
    capture_ = capture;
    recording_ = Recording{reference, CaptureClock::now()};
    phase_ = SessionPhase::listening;
    std::thread([this, capture, permissions = permissions_, wait = settings_.shareableContentWait] {
        startSystemAudio(capture, *permissions, wait);
    }).detach();
    return {};
}

void MirvoListenSession::startSystemAudio(const std::shared_ptr<Capture>& capture,
                                          SystemPermissions& permissions,
                                          std::chrono::milliseconds wait) {
    // The session is touched only once the recording is known to still run: until then it may
    // have been stopped, or the session destroyed.
    auto content = permissions.shareableContentWaiting(wait);
    if (!content.ok() || content.value().displays.empty()) {
        return;
    }
    // Watched before the first look-up, so that no change after it goes unseen.
    const auto watch = capture->watch;
    (void)capture->connection->watchDefaultSink([watch] { watch->notify(false); });
    auto monitor = capture->connection->defaultSinkMonitor();
    if (!monitor.ok() || !monitor.value()) {
        return;
    }
    {
        std::lock_guard lock(capture->mutex);
        if (capture->stopped) {
            return;
        }
        auto segment = std::make_shared<SystemSegment>();
        {
            std::lock_guard files(writeLock_);
            segment->serial = ++segmentSerial_;
            systemWriter_ = segment->serial;
        }
        auto stream = recordSystemAudio(*capture, *monitor.value(), segment);
        if (!stream.ok()) {
            return;
        }
        capture->stream = std::move(stream.value());
        capture->monitor = *monitor.value();
        (void)openSystemFile(capture->folder);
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
        std::lock_guard lock(capture->mutex);
        if (capture->stopped) {
            return;
        }
        if (*monitor.value() == capture->monitor) {
            continue;
        }
        auto segment = std::make_shared<SystemSegment>();
        {
            std::lock_guard files(writeLock_);
            segment->serial = ++segmentSerial_;
            segment->joined = false;
        }
        auto stream = recordSystemAudio(*capture, *monitor.value(), segment);
        if (!stream.ok()) {
            continue;
        }
        // The new stream's frames wait until the one before has ended, so that the file never
        // takes them out of order.
        std::unique_ptr<AudioStream> previous = std::move(capture->stream);
        capture->stream = std::move(stream.value());
        capture->monitor = *monitor.value();
        previous.reset();
        std::lock_guard files(writeLock_);
        joining_ = segment;
        handOverSystemFile(*segment);
    }
}

Result<void> MirvoListenSession::openMicFile(const std::filesystem::path& folder,
                                             SampleFormat format) {
    std::lock_guard lock(writeLock_);
    auto file = WavWriter::open(folder / "mic.wav", format);
    if (!file.ok()) {
        return file.error();
    }
    micFile_ = PairFile{};
    micFile_.file = std::move(file.value());
    return {};
}

Result<void> MirvoListenSession::openSystemFile(const std::filesystem::path& folder) {
    std::lock_guard lock(writeLock_);
    auto file = WavWriter::open(folder / "system.wav", kSystemAudioFormat);
    if (!file.ok()) {
        return file.error();
    }
    systemFile_ = PairFile{};
    systemFile_.file = std::move(file.value());
    return {};
}

void MirvoListenSession::closePair() {
    std::lock_guard lock(writeLock_);
    // Frames still held back go into the file before it closes.
    if (joining_ && !joining_->joined && joining_->serial == systemWriter_) {
        joinHeldFrames(*joining_);
    }
    joining_.reset();
    releaseHeld(micFile_, systemFile_);
    releaseHeld(systemFile_, micFile_);
    micFile_ = PairFile{};
    systemFile_ = PairFile{};
}

void MirvoListenSession::writeAligned(PairFile& own, const PairFile& other, const void* data,
                                      std::size_t frames, CaptureClock::time_point capturedAt) {
    if (!own.file) {
        return;
    }
    const SampleFormat& format = own.file->format();
    const bool first = !own.firstFrameAt;
    own.firstFrameAt = capturedAt - framesSpan(own.framesSinceFirst, format.sampleRate);
    own.framesSinceFirst += frames;
    if (first) {
        // The first file of the pair to receive frames sets its time zero.
        own.aligned = !other.firstFrameAt;
    }
    if (own.aligned) {
        (void)(data != nullptr ? own.file->write(data, frames) : own.file->writeSilence(frames));
        return;
    }
    const std::size_t bytes = frames * format.bytesPerFrame();
    if (data != nullptr) {
        const auto* begin = static_cast<const unsigned char*>(data);
        own.held.insert(own.held.end(), begin, begin + bytes);
    } else {
        own.held.resize(own.held.size() + bytes, 0);
    }
    if (holdsEnough(own.framesSinceFirst, format.sampleRate)) {
        releaseHeld(own, other);
    }
}

void MirvoListenSession::releaseHeld(PairFile& own, const PairFile& other) {
    if (!own.file || own.aligned || !own.firstFrameAt || !other.firstFrameAt) {
        return;
    }
    own.aligned = true;
    const SampleFormat& format = own.file->format();
    const std::size_t frameBytes = format.bytesPerFrame();
    const std::size_t heldFrames = own.held.size() / frameBytes;
    const auto lateBy = std::chrono::duration_cast<std::chrono::microseconds>(*own.firstFrameAt -
                                                                              *other.firstFrameAt);
    const long long offset = static_cast<long long>(lateBy.count()) * format.sampleRate / 1000000;
    std::size_t lead = 0;
    if (offset > 0) {
        (void)own.file->writeSilence(static_cast<std::size_t>(offset));
    } else {
        lead = std::min(heldFrames, static_cast<std::size_t>(-offset));
    }
    if (heldFrames > lead) {
        (void)own.file->write(own.held.data() + lead * frameBytes, heldFrames - lead);
    }
    own.held = {};
}

void MirvoListenSession::micTapWriter(const void* data, std::size_t frames,
                                      CaptureClock::time_point capturedAt) {
    std::lock_guard lock(writeLock_);
    writeAligned(micFile_, systemFile_, data, frames, capturedAt);
}

void MirvoListenSession::writeSystemFrames(SystemSegment& segment, const void* data,
                                           std::size_t frames,
                                           CaptureClock::time_point capturedAt) {
    std::lock_guard lock(writeLock_);
    if (!segment.joined) {
        // Held until the stream before has ended and this one's capture time has settled.
        const std::size_t frameBytes = kSystemAudioFormat.bytesPerFrame();
        const std::uint64_t heldFrames = segment.held.size() / frameBytes;
        segment.heldAt = capturedAt - framesSpan(heldFrames, kSystemAudioFormat.sampleRate);
        const std::size_t bytes = frames * frameBytes;
        if (data != nullptr) {
            const auto* begin = static_cast<const unsigned char*>(data);
            segment.held.insert(segment.held.end(), begin, begin + bytes);
        } else {
            segment.held.resize(segment.held.size() + bytes, 0);
        }
        if (segment.serial == systemWriter_ &&
            holdsEnough(heldFrames + frames, kSystemAudioFormat.sampleRate)) {
            joinHeldFrames(segment);
        }
        return;
    }
    appendSystemFrames(segment, data, frames, capturedAt);
}

void MirvoListenSession::appendSystemFrames(SystemSegment& segment, const void* data,
                                            std::size_t frames,
                                            CaptureClock::time_point capturedAt) {
    if (segment.skip > 0) {
        const std::size_t dropped =
            static_cast<std::size_t>(std::min<std::uint64_t>(segment.skip, frames));
        segment.skip -= dropped;
        frames -= dropped;
        if (data != nullptr) {
            data = static_cast<const unsigned char*>(data) +
                   dropped * kSystemAudioFormat.bytesPerFrame();
        }
        capturedAt += framesSpan(dropped, kSystemAudioFormat.sampleRate);
    }
    if (frames > 0) {
        writeAligned(systemFile_, micFile_, data, frames, capturedAt);
    }
}

void MirvoListenSession::joinSystemFile(SystemSegment& segment,
                                        CaptureClock::time_point firstFrameAt) {
    if (!systemFile_.file || !systemFile_.firstFrameAt) {
        return; // nothing written yet: the pair's own alignment places the frames
    }
    const std::uint32_t rate = kSystemAudioFormat.sampleRate;
    const auto expected =
        *systemFile_.firstFrameAt + framesSpan(systemFile_.framesSinceFirst, rate);
    const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(firstFrameAt - expected);
    const auto frames =
        static_cast<std::uint64_t>(std::llabs(static_cast<long long>(gap.count()))) * rate /
        1000000;
    if (gap.count() > 0) {
        writeAligned(systemFile_, micFile_, nullptr, static_cast<std::size_t>(frames), expected);
    } else {
        segment.skip = frames;
    }
}

void MirvoListenSession::handOverSystemFile(SystemSegment& segment) {
    systemWriter_ = segment.serial;
    const std::uint64_t heldFrames = segment.held.size() / kSystemAudioFormat.bytesPerFrame();
    if (holdsEnough(heldFrames, kSystemAudioFormat.sampleRate)) {
        joinHeldFrames(segment);
    } // else it joins once it has held enough
}

void MirvoListenSession::joinHeldFrames(SystemSegment& segment) {
    segment.joined = true;
    if (!segment.heldAt) {
        return;
    }
    joinSystemFile(segment, *segment.heldAt);
    const std::vector<unsigned char> held = std::move(segment.held);
    segment.held = {};
    appendSystemFrames(segment, held.data(), held.size() / kSystemAudioFormat.bytesPerFrame(),
                       *segment.heldAt);
    segment.heldAt.reset();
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
    std::unique_ptr<AudioStream> stream;
    {
        std::lock_guard lock(capture->mutex);
        capture->stopped = true;
        stream = std::move(capture->stream);
    }
    capture->watch->notify(true);
    stream.reset();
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
    closePair();
    moveAside(capture_->folder / "mic.wav", rotation.mic);
    moveAside(capture_->folder / "system.wav", rotation.system);
    (void)openMicFile(capture_->folder, capture_->micFormat);
    (void)openSystemFile(capture_->folder);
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
