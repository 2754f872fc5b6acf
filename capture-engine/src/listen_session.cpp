// The capture session's state: the start, the stop, the status, the rotation and the discard of
// a recording.
#include "listen_session.hpp"

#include "capture_error.hpp"
#include "fresh_pair.hpp"
#include "linux/pulse_audio_source.hpp"
#include "listen_capture.hpp"

#include <cstdlib>
#include <glib.h>
#include <mirvo/white_space.hpp>
#include <thread>

namespace mirvo {

namespace {

std::string newLowerCaseUuid() {
    gchar* uuid = g_uuid_string_random();
    std::string text(uuid);
    g_free(uuid);
    return text;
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
        capture->audio = audio_;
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
        auto microphone = recordMicrophone(*capture, source.value()->name, kMicrophoneSerial);
        if (!microphone.ok()) {
            closePair();
            return makeCaptureError(CaptureErrorCode::microphoneUnavailable,
                                    "Microphone did not start.");
        }
        {
            std::lock_guard lock(capture->mutex);
            capture->microphone = std::move(microphone.value());
            capture->micDevice = source.value()->name;
        }
        // A monitor stream gets only what its sink renders after it joins: the start returns once
        // the system stream is there too, so that what plays from then on is in both files.
        capture->awaitSystemStream(settings_.systemStreamWait);
        return {};
    }();
    if (!started) {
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
