// The running streams of one recording, shared by the session's state, the placing of frames
// and the following of devices.
#pragma once

#include "listen_session.hpp"

#include <atomic>
#include <condition_variable>

namespace mirvo {

// The running streams of one recording and what its rotations need. The system-audio task holds
// it too: `stopped` tells it that the recording it was started for has ended, `started` that the
// start it runs beside has succeeded.
struct MirvoListenSession::Capture {
    std::shared_ptr<AudioSource> audio; // where a lost connection is made again
    // Set by the start; then replaced, under `mutex`, only by the system-audio task.
    std::shared_ptr<AudioConnection> connection;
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

    std::mutex mutex; // guards the seven below
    bool stopped = false;
    std::unique_ptr<AudioStream> microphone;
    std::string micDevice; // the microphone stream's source
    std::unique_ptr<AudioStream> stream;
    std::unique_ptr<AudioStream> incoming; // the stream that replaces `stream`, until it joins
    std::string monitor;                   // the device of the newest of the two
    bool systemAudio = false;              // the recording has system audio: it follows the sink

    // Tells the system-audio task that the server's defaults may have changed, or that the
    // recording stopped. The connection's own thread calls in here, so nothing that waits for it
    // holds it.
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
            streams.push_back(std::move(microphone));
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

// The microphone's stream serial; system streams count on from it.
inline constexpr std::uint64_t kMicrophoneSerial = 1;

} // namespace mirvo
