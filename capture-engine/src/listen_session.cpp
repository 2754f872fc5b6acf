#include "listen_session.hpp"

#include "capture_error.hpp"
#include "linux/pulse_connection.hpp"

#include <cstdio>
#include <glib.h>
#include <thread>

namespace mirvo {

// The running streams of one recording. The system-audio task holds it too: `stopped` tells it
// that the recording it was started for has ended.
struct MirvoListenSession::Capture {
    std::shared_ptr<PulseConnection> connection;
    std::unique_ptr<PulseRecordStream> microphone;
    std::filesystem::path folder;

    std::mutex mutex; // guards the two below
    bool stopped = false;
    std::unique_ptr<PulseRecordStream> stream;
};

namespace {

std::string trimmed(const std::string& text) {
    constexpr const char* kSpace = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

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

std::string numbered(const char* pattern, std::int64_t index) {
    char name[64];
    std::snprintf(name, sizeof name, pattern, static_cast<long long>(index));
    return name;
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

// Writes frames so that the pair stays aligned: a file whose first frame comes after the other's
// first frame starts with silence for the difference; one that starts earlier loses its lead.
void writeAligned(std::unique_ptr<WavWriter>& file,
                  std::optional<CaptureClock::time_point>& firstFrameAt,
                  const std::optional<CaptureClock::time_point>& otherFirstFrameAt,
                  const void* data, std::size_t frames, CaptureClock::time_point capturedAt) {
    if (!file) {
        return;
    }
    const SampleFormat& format = file->format();
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (!firstFrameAt) {
        if (otherFirstFrameAt) {
            const auto lateBy = std::chrono::duration_cast<std::chrono::microseconds>(
                                    capturedAt - *otherFirstFrameAt)
                                    .count();
            const long long offset = lateBy * static_cast<long long>(format.sampleRate) / 1000000;
            if (offset > 0) {
                (void)file->writeSilence(static_cast<std::size_t>(offset));
            } else if (offset < 0) {
                const std::size_t lead = std::min(frames, static_cast<std::size_t>(-offset));
                frames -= lead;
                if (bytes != nullptr) {
                    bytes += lead * format.bytesPerFrame();
                }
                if (frames == 0) {
                    return;
                }
            }
            firstFrameAt = otherFirstFrameAt;
        } else {
            firstFrameAt = capturedAt;
        }
    }
    if (bytes == nullptr) {
        (void)file->writeSilence(frames);
    } else {
        (void)file->write(bytes, frames);
    }
}

} // namespace

MirvoListenSession::MirvoListenSession(std::shared_ptr<SystemPermissions> permissions,
                                       ListenSessionSettings settings)
    : permissions_(std::move(permissions)), settings_(std::move(settings)) {}

MirvoListenSession::~MirvoListenSession() {
    (void)endListening();
}

MirvoListenSession& MirvoListenSession::sharedSession() {
    // Never destroyed: no recording is stopped when the process ends.
    static auto* session = new MirvoListenSession(systemPermissions());
    return *session;
}

Result<void> MirvoListenSession::beginListening(const std::string& rootDir,
                                                const std::string& localRef) {
    if (listening_) {
        return makeCaptureError(CaptureErrorCode::alreadyListening, "Already listening.");
    }
    std::string reference = trimmed(localRef);
    if (reference.empty()) {
        reference = newLowerCaseUuid();
    } else if (!isPlainFolderName(reference)) {
        return CaptureError{kCaptureDomain, 0, "Invalid localRef."};
    }
    const std::filesystem::path folder = std::filesystem::path(rootDir) / reference;
    std::error_code created;
    std::filesystem::create_directories(folder, created);
    if (created) {
        return systemError(created.value());
    }

    auto unavailable = [] {
        return makeCaptureError(CaptureErrorCode::microphoneUnavailable,
                                "Microphone is not available.");
    };
    auto connection = PulseConnection::open(settings_.audioServer);
    if (!connection.ok()) {
        return unavailable();
    }
    auto source = connection.value()->defaultSource();
    if (!source.ok() || !source.value() || source.value()->format.sampleRate == 0 ||
        source.value()->format.channels == 0) {
        return unavailable();
    }
    const SampleFormat format = source.value()->format;
    micFormat_ = format;
    if (auto opened = openMicFile(folder, format); !opened.ok()) {
        return opened;
    }
    auto microphone = connection.value()->record(
        source.value()->name, format,
        [this](const void* data, std::size_t frames, CaptureClock::time_point capturedAt) {
            micTapWriter(data, frames, capturedAt);
        });
    if (!microphone.ok()) {
        closePair();
        if (microphone.error().domain == kPulseDomain) {
            return makeCaptureError(CaptureErrorCode::microphoneUnavailable,
                                    "Microphone did not start.");
        }
        return microphone.error();
    }

    auto capture = std::make_shared<Capture>();
    capture->connection = std::move(connection.value());
    capture->microphone = std::move(microphone.value());
    capture->folder = folder;
    capture_ = capture;
    outputDir_ = folder;
    {
        std::lock_guard lock(stateLock_);
        localRef_ = reference;
        startedAt_ = CaptureClock::now();
        listening_ = true;
    }
    chunkIndex_ = 0;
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
    auto monitor = capture->connection->defaultSinkMonitor();
    if (!monitor.ok() || !monitor.value()) {
        return;
    }
    std::lock_guard lock(capture->mutex);
    if (capture->stopped) {
        return;
    }
    auto stream = capture->connection->record(
        *monitor.value(), kSystemAudioFormat,
        [this](const void* data, std::size_t frames, CaptureClock::time_point capturedAt) {
            writeSystemFrames(data, frames, capturedAt);
        });
    if (!stream.ok()) {
        return;
    }
    capture->stream = std::move(stream.value());
    (void)openSystemFile(capture->folder);
}

Result<void> MirvoListenSession::openMicFile(const std::filesystem::path& folder,
                                             SampleFormat format) {
    std::lock_guard lock(writeLock_);
    auto file = WavWriter::open(folder / "mic.wav", format);
    if (!file.ok()) {
        return file.error();
    }
    micFile_ = PairFile{std::move(file.value()), std::nullopt};
    return {};
}

Result<void> MirvoListenSession::openSystemFile(const std::filesystem::path& folder) {
    std::lock_guard lock(writeLock_);
    auto file = WavWriter::open(folder / "system.wav", kSystemAudioFormat);
    if (!file.ok()) {
        return file.error();
    }
    systemFile_ = PairFile{std::move(file.value()), std::nullopt};
    return {};
}

void MirvoListenSession::closePair() {
    std::lock_guard lock(writeLock_);
    micFile_ = PairFile{};
    systemFile_ = PairFile{};
}

void MirvoListenSession::micTapWriter(const void* data, std::size_t frames,
                                      CaptureClock::time_point capturedAt) {
    std::lock_guard lock(writeLock_);
    writeAligned(micFile_.file, micFile_.firstFrameAt, systemFile_.firstFrameAt, data, frames,
                 capturedAt);
}

void MirvoListenSession::writeSystemFrames(const void* data, std::size_t frames,
                                           CaptureClock::time_point capturedAt) {
    std::lock_guard lock(writeLock_);
    writeAligned(systemFile_.file, systemFile_.firstFrameAt, micFile_.firstFrameAt, data, frames,
                 capturedAt);
}

ListenResult MirvoListenSession::endListening() {
    if (!localRef_ || !outputDir_ || !startedAt_) {
        std::lock_guard lock(stateLock_);
        listening_ = false;
        return ListenResult{};
    }
    if (capture_) {
        std::unique_ptr<PulseRecordStream> stream;
        {
            std::lock_guard lock(capture_->mutex);
            capture_->stopped = true;
            stream = std::move(capture_->stream);
        }
        stream.reset();
        capture_->microphone.reset();
        capture_.reset();
    }
    closePair();
    ListenResult result;
    {
        std::lock_guard lock(stateLock_);
        listening_ = false;
        result.localRef = *localRef_;
        result.durationSeconds = wholeSecondsSince(*startedAt_);
        localRef_.reset();
        startedAt_.reset();
    }
    result.byteSize = static_cast<std::uint64_t>(folderByteSize(*outputDir_));
    outputDir_.reset();
    return result;
}

ListenStatus MirvoListenSession::statusDictionary() const {
    std::lock_guard lock(stateLock_);
    ListenStatus status;
    status.listening = listening_ || localRef_.has_value();
    if (status.listening && startedAt_) {
        status.elapsedSeconds = wholeSecondsSince(*startedAt_);
    }
    status.localRef = localRef_.value_or(std::string());
    return status;
}

std::optional<PendingRotation> MirvoListenSession::rotateChunk() {
    if (!listening_ || !outputDir_) {
        return std::nullopt;
    }
    const std::int64_t index = chunkIndex_;
    const std::filesystem::path folder = *outputDir_;
    closePair();
    PendingRotation rotation;
    rotation.index = index;
    rotation.mic = folder / numbered("mic-%03lld.wav", index);
    rotation.system = folder / numbered("system-%03lld.wav", index);
    rotation.destination = folder / numbered("chunk-%03lld.m4a", index);
    moveAside(folder / "mic.wav", rotation.mic);
    moveAside(folder / "system.wav", rotation.system);
    if (micFormat_) {
        (void)openMicFile(folder, *micFormat_);
    }
    (void)openSystemFile(folder);
    chunkIndex_ = index + 1;
    return rotation;
}

bool MirvoListenSession::holds(const std::string& reference) const {
    std::lock_guard lock(stateLock_);
    return listening_ && localRef_ && *localRef_ == reference;
}

void MirvoListenSession::discardLocal(const std::string& dir) {
    std::filesystem::path folder(dir);
    std::string name = dir;
    while (name.size() > 1 && name.back() == '/') {
        name.pop_back();
    }
    name = std::filesystem::path(name).filename().string();
    if (!name.empty() && holds(name)) {
        // Checked again on the main thread, where the recording cannot change under the check.
        (void)runOnMainThread<Unit>([&]() -> Result<Unit> {
            if (holds(name)) {
                (void)endListening();
            }
            return Unit{};
        });
    }
    if (dir.empty()) {
        return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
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
