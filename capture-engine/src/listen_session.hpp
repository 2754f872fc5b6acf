// The capture session: records the microphone into mic.wav and the system audio into system.wav
// of one recording folder at a time, rotates the pair, stops and reports, and deletes folders.
#pragma once

#include "audio_format.hpp"
#include "main_thread.hpp"
#include "pending_rotation.hpp"
#include "permissions.hpp"
#include "result.hpp"
#include "wav_writer.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace mirvo {

struct ListenStatus {
    bool listening = false;
    std::uint64_t elapsedSeconds = 0;
    std::string localRef;
};

struct ListenResult {
    std::string localRef;
    std::uint64_t durationSeconds = 0;
    std::string filename = "mirvo.wav";
    std::string contentType = "audio/wav";
    std::uint64_t byteSize = 0;
};

struct ListenSessionSettings {
    std::string audioServer; // empty: the default server
    std::chrono::milliseconds hopTimeout = kMainThreadHopTimeout;
    std::chrono::milliseconds shareableContentWait{30000};
};

// State changes run on the main thread (through runOnMainThread from elsewhere); the status and
// the discard may be called from any thread.
class MirvoListenSession {
public:
    explicit MirvoListenSession(std::shared_ptr<SystemPermissions> permissions,
                                ListenSessionSettings settings = {});
    ~MirvoListenSession(); // stops a running recording
    MirvoListenSession(const MirvoListenSession&) = delete;
    MirvoListenSession& operator=(const MirvoListenSession&) = delete;

    // The process's one session over the default audio server, created on first use.
    static MirvoListenSession& sharedSession();

    SystemPermissions& permissions() { return *permissions_; }

    template <class T> Result<T> runOnMainThread(const std::function<Result<T>()>& operation) {
        return mirvo::runOnMainThread(operation, settings_.hopTimeout);
    }

    // Main thread. Starts the microphone at once and the system audio in the background.
    Result<void> beginListening(const std::string& rootDir, const std::string& localRef);
    // Main thread.
    ListenResult endListening();
    // Any thread.
    ListenStatus statusDictionary() const;
    // Main thread. Moves the current pair to numbered names and opens fresh files.
    std::optional<PendingRotation> rotateChunk();
    // Any thread. Stops the recording that writes into the folder, then deletes it.
    void discardLocal(const std::string& dir);

private:
    struct Capture;
    // One file of the current pair, with when its first frame was captured.
    struct PairFile {
        std::unique_ptr<WavWriter> file;
        std::optional<CaptureClock::time_point> firstFrameAt;
    };

    Result<void> openMicFile(const std::filesystem::path& folder, SampleFormat format);
    Result<void> openSystemFile(const std::filesystem::path& folder);
    void closePair();
    void micTapWriter(const void* data, std::size_t frames, CaptureClock::time_point capturedAt);
    void writeSystemFrames(const void* data, std::size_t frames,
                           CaptureClock::time_point capturedAt);
    void startSystemAudio(const std::shared_ptr<Capture>& capture, SystemPermissions& permissions,
                          std::chrono::milliseconds wait);
    bool holds(const std::string& reference) const;

    const std::shared_ptr<SystemPermissions> permissions_;
    const ListenSessionSettings settings_;

    std::mutex writeLock_; // guards the two pair files
    PairFile micFile_;
    PairFile systemFile_;

    // Main thread only.
    std::shared_ptr<Capture> capture_;
    std::optional<SampleFormat> micFormat_;
    std::optional<std::filesystem::path> outputDir_;
    std::int64_t chunkIndex_ = 0;

    // Written on the main thread; read under the lock by the status and discard of other threads.
    mutable std::mutex stateLock_;
    std::optional<CaptureClock::time_point> startedAt_;
    std::optional<std::string> localRef_;
    bool listening_ = false;
};

// Total size of every file at any depth; unreadable entries count 0.
std::int64_t folderByteSize(const std::filesystem::path& folder);

} // namespace mirvo
