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
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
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
    // How long a start waits for its system stream (made beside the microphone's) before it
    // returns without it; the stream joins later then.
    std::chrono::milliseconds systemStreamWait{500};
    // How long a rotation, a stop and a change of the system stream wait for a stream's frames
    // captured up to that moment: a server sends a fragment once it is full.
    std::chrono::milliseconds drainWait{1000};
    // How often the system-audio task looks for ended streams, and writes silence for the time
    // that a lost stream's file would otherwise lack.
    std::chrono::milliseconds followTick{250};
    // How often a lost server connection is tried again, for as long as the recording runs.
    std::chrono::milliseconds reconnectEvery{1000};
    // The clock of the streams' capture times.
    std::function<CaptureClock::time_point()> clock = [] {
        return CaptureClock::now();
    };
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
    // Main thread. Moves the current pair to numbered names and opens fresh files; nothing when
    // the fresh files cannot be made (a full disk), and the current pair goes on.
    std::optional<PendingRotation> rotateChunk();
    // Any thread. Stops the recording that writes into the folder, then deletes it.
    void discardLocal(const std::string& dir);

private:
    struct Capture;
    // One file of the current pair and where its stream stands in it. Frames are placed by their
    // capture time: the first ones of a file after silence for the time since the pair began (or
    // without those captured before), those of a stream that replaces another after silence for
    // the gap since the old one's last (or without the span both hold). At a cut (a rotation, a
    // stop) the frames captured from the cut on go to the next file, or nowhere.
    struct Track {
        std::unique_ptr<WavWriter> file;
        std::uint32_t rate = 0;
        std::uint64_t placed = 0;       // the stream whose frames the file holds last; 0: none
        CaptureClock::time_point endAt; // where the file's next frame belongs
        std::optional<CaptureClock::time_point> cutAt;
        std::unique_ptr<WavWriter> next; // the file from the cut on; none: a stop
        bool fed = false;                // its streams have delivered in this recording
        // Its stream ended (the device or the server went away) and no other is being made: the
        // file is kept on the recording's time line with silence until one is.
        bool lost = false;
    };
    // The running recording, from a successful start to the end of its stop.
    struct Recording {
        std::string localRef;
        CaptureClock::time_point startedAt;
    };
    // The frames of one system-audio stream. One that replaces another (the default sink changed)
    // holds its frames until the one before has delivered those captured up to the new one's
    // first, then joins the file where that one ended.
    struct SystemSegment {
        std::uint64_t serial = 0;
        bool joined = true;
        std::vector<unsigned char> held;
        std::optional<CaptureClock::time_point> heldAt; // capture time of the first held frame
        std::optional<CaptureClock::time_point> cutAt;  // frames from here on are the next one's
        bool passed = false; // it has delivered a frame at or after cutAt
    };

    ListenResult stop();
    Result<void> openMicFile(const std::filesystem::path& folder, SampleFormat format);
    // Under no lock; joins the frames that the recording's first system stream holds.
    Result<void> openSystemFile(const std::filesystem::path& folder, SystemSegment& first);
    // Under writeLock_.
    void take(Track& track, std::uint64_t serial, const void* data, std::size_t frames,
              CaptureClock::time_point capturedAt);
    static void place(Track& track, std::uint64_t serial, const unsigned char* data,
                      std::size_t frames, CaptureClock::time_point capturedAt);
    static void passCut(Track& track);
    // Cuts both tracks at the moment and waits, at most drainWait, until every track whose
    // streams deliver has passed it; the others are cut where they stand.
    void cutPair(std::unique_lock<std::mutex>& lock, CaptureClock::time_point at);
    void joinHeldFrames(SystemSegment& segment);
    void closePair();
    // Under writeLock_: silence up to the moment in a lost track's file.
    static void keepTimeLine(Track& track, CaptureClock::time_point at);
    void micTapWriter(std::uint64_t serial, const void* data, std::size_t frames,
                      CaptureClock::time_point capturedAt);
    Result<std::unique_ptr<AudioStream>>
    recordMicrophone(Capture& capture, const std::string& source, std::uint64_t serial);
    void writeSystemFrames(SystemSegment& segment, const void* data, std::size_t frames,
                           CaptureClock::time_point capturedAt);
    Result<std::unique_ptr<AudioStream>>
    recordSystemAudio(Capture& capture, const std::string& monitor,
                      const std::shared_ptr<SystemSegment>& segment);
    void startSystemAudio(const std::shared_ptr<Capture>& capture, SystemPermissions& permissions,
                          std::chrono::milliseconds wait);
    // Until the recording stops: keeps the microphone on the default source and the system audio
    // on the default sink's monitor, notices streams that ended and keeps their files' time line,
    // and makes a lost server connection again.
    struct FollowTimes {
        std::chrono::milliseconds tick;
        std::chrono::milliseconds reconnectEvery;
    };
    void followDevices(const std::shared_ptr<Capture>& capture, FollowTimes times);
    // One look at the streams: those that ended are dropped, their files kept on the time line.
    // False once the recording has stopped.
    bool dropEndedStreams(Capture& capture);
    void followDefaultSource(const std::shared_ptr<Capture>& capture);
    void followDefaultSink(const std::shared_ptr<Capture>& capture);
    void handOverSystemAudio(const std::shared_ptr<Capture>& capture,
                             const std::shared_ptr<SystemSegment>& segment,
                             CaptureClock::time_point madeAt);
    bool holds(const std::string& reference) const;

    const std::shared_ptr<AudioSource> audio_;
    const std::shared_ptr<SystemPermissions> permissions_;
    const ListenSessionSettings settings_;

    std::mutex writeLock_;              // guards the tracks, the held frames and the four below
    std::condition_variable cutPassed_; // a track passed its cut, or a segment its first frame
    Track micTrack_;
    // The microphone's frames from its stream's start until the pair begins: a source that makes
    // its frames ahead (a generated one) delivers frames that belong after the pair's moment.
    bool micHolding_ = false;
    std::vector<unsigned char> micHeld_;
    std::optional<CaptureClock::time_point> micHeldAt_; // capture time of the first held frame
    Track systemTrack_;
    CaptureClock::time_point pairZero_;      // when the current pair began
    std::shared_ptr<SystemSegment> writing_; // the segment that writes system.wav
    std::shared_ptr<SystemSegment> joining_; // the one that replaces it, until it joins
    std::uint64_t segmentSerial_ = 1;        // 1 is the microphone's

    std::shared_ptr<Capture> capture_; // main thread only; set while a recording runs

    // Written on the main thread; read under the lock by the status and discard of other threads.
    mutable std::mutex stateLock_;
    SessionPhase phase_ = SessionPhase::idle;
    Recording recording_; // meaningful while listening and stopping
};

// Total size of every file at any depth; unreadable entries count 0.
std::int64_t folderByteSize(const std::filesystem::path& folder);

} // namespace mirvo
