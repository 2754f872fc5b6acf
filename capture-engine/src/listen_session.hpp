// The capture session: records the microphone into mic.wav and the system audio into system.wav
// of one recording folder at a time, rotates the pair, stops and reports, and deletes folders.
#pragma once

#include "audio_format.hpp"
#include "audio_source.hpp"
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
#include <vector>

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
    std::chrono::milliseconds hopTimeout = kMainThreadHopTimeout;
    std::chrono::milliseconds shareableContentWait{30000};
};

// Where the session is between calls. starting and stopping are seen only by the readers on other
// threads (status, discard), while the main thread is inside a start or a stop.
enum class SessionPhase { idle, starting, listening, stopping };

// State changes run on the main thread (through runOnMainThread from elsewhere); the status and
// the discard may be called from any thread.
class MirvoListenSession {
public:
    MirvoListenSession(std::shared_ptr<AudioSource> audio,
                       std::shared_ptr<SystemPermissions> permissions,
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
    SessionPhase phase() const;
    // Main thread. Moves the current pair to numbered names and opens fresh files.
    std::optional<PendingRotation> rotateChunk();
    // Any thread. Stops the recording that writes into the folder, then deletes it.
    void discardLocal(const std::string& dir);

private:
    struct Capture;
    // One file of the current pair. The file whose first frame comes second holds its first
    // frames back until its capture time is well known, then starts with silence (or without its
    // lead) so that both files begin at the same moment.
    struct PairFile {
        std::unique_ptr<WavWriter> file;
        std::optional<CaptureClock::time_point> firstFrameAt; // refined with every buffer
        std::uint64_t framesSinceFirst = 0;
        bool aligned = false;
        std::vector<unsigned char> held;
    };
    // The running recording, from a successful start to the end of its stop.
    struct Recording {
        std::string localRef;
        CaptureClock::time_point startedAt;
    };

    ListenResult stop();
    Result<void> openMicFile(const std::filesystem::path& folder, SampleFormat format);
    Result<void> openSystemFile(const std::filesystem::path& folder);
    void closePair();
    // Under writeLock_.
    static void writeAligned(PairFile& own, const PairFile& other, const void* data,
                             std::size_t frames, CaptureClock::time_point capturedAt);
    static void releaseHeld(PairFile& own, const PairFile& other);
    void micTapWriter(const void* data, std::size_t frames, CaptureClock::time_point capturedAt);
    // The frames of one system-audio stream. A stream that replaces another (the default sink
    // changed) holds its frames until the one before has delivered its last and their capture
    // time has settled (as the second file of a pair does), then joins the file where that one
    // ended: after silence as long as the gap between them, or without the lead that overlaps.
    struct SystemSegment {
        std::uint64_t serial = 0;
        bool joined = true;
        std::vector<unsigned char> held;
        std::optional<CaptureClock::time_point> heldAt; // refined with every buffer
        std::uint64_t skip = 0;                         // leading frames still to drop
    };
    void writeSystemFrames(SystemSegment& segment, const void* data, std::size_t frames,
                           CaptureClock::time_point capturedAt);
    // Under writeLock_.
    void appendSystemFrames(SystemSegment& segment, const void* data, std::size_t frames,
                            CaptureClock::time_point capturedAt);
    void joinSystemFile(SystemSegment& segment, CaptureClock::time_point firstFrameAt);
    void handOverSystemFile(SystemSegment& segment);
    void joinHeldFrames(SystemSegment& segment);
    Result<std::unique_ptr<AudioStream>>
    recordSystemAudio(Capture& capture, const std::string& monitor,
                      const std::shared_ptr<SystemSegment>& segment);
    void startSystemAudio(const std::shared_ptr<Capture>& capture, SystemPermissions& permissions,
                          std::chrono::milliseconds wait);
    // Moves the system audio to the default sink's monitor whenever the default sink changes,
    // until the recording stops.
    void followDefaultSink(const std::shared_ptr<Capture>& capture);
    bool holds(const std::string& reference) const;

    const std::shared_ptr<AudioSource> audio_;
    const std::shared_ptr<SystemPermissions> permissions_;
    const ListenSessionSettings settings_;

    std::mutex writeLock_; // guards the two pair files and the three below
    PairFile micFile_;
    PairFile systemFile_;
    std::uint64_t systemWriter_ = 0;         // the serial of the segment that writes system.wav
    std::shared_ptr<SystemSegment> joining_; // the last segment handed over, until it joins
    std::uint64_t segmentSerial_ = 0;

    std::shared_ptr<Capture> capture_; // main thread only; set while a recording runs

    // Written on the main thread; read under the lock by the status and discard of other threads.
    mutable std::mutex stateLock_;
    SessionPhase phase_ = SessionPhase::idle;
    Recording recording_; // meaningful while listening and stopping
};

// Total size of every file at any depth; unreadable entries count 0.
std::int64_t folderByteSize(const std::filesystem::path& folder);

} // namespace mirvo
