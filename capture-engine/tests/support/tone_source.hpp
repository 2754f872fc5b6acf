// A generated tone in the place of an audio server. The test decides when a stream gets frames
// and with which capture time, and when the system audio's start may go on, so the session's own
// logic (alignment, rotation, late starts, stops during a start) runs without timing luck.
#pragma once

#include "audio_source.hpp"
#include "listen_session.hpp"
#include "permissions.hpp"

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace mirvo::test {

// Every permission granted at once, with one display.
class GrantingAuthority final : public PermissionAuthority {
public:
    MicrophoneAuthorization microphoneAuthorization() override {
        return MicrophoneAuthorization::authorized;
    }
    void requestMicrophoneAccess(std::function<void(bool)> answer) override { answer(true); }
    void requestShareableContent(std::function<void(Result<ShareableContent>)> answer) override {
        answer(ShareableContent{{AudioDisplay{"speakers"}}});
    }
};

class ToneAudioSource : public AudioSource, public std::enable_shared_from_this<ToneAudioSource> {
public:
    enum class Stream { microphone, system };

    explicit ToneAudioSource(SampleFormat microphone = {48000, 1, SampleType::float32})
        : microphone_(microphone) {}

    Result<std::shared_ptr<AudioConnection>> open() override {
        std::lock_guard lock(mutex_);
        ++connections_;
        return std::shared_ptr<AudioConnection>(std::make_shared<Connection>(shared_from_this()));
    }

    // Hands frames of a 440 Hz tone (amplitude 0.5; silence when frequency is 0) to the stream,
    // as captured at the given time. False when that stream does not run.
    bool deliver(Stream which, std::size_t frames, CaptureClock::time_point capturedAt,
                 double frequency = 440) {
        FrameHandler handler;
        SampleFormat format;
        {
            std::lock_guard lock(mutex_);
            Slot& slot = slotOf(which);
            if (!slot.handler) {
                return false;
            }
            handler = slot.handler;
            format = slot.format;
        }
        std::vector<unsigned char> bytes(frames * format.bytesPerFrame());
        for (std::size_t i = 0; i < frames && frequency != 0; ++i) {
            const double value =
                0.5 * std::sin(2 * M_PI * frequency * double(i) / double(format.sampleRate));
            for (std::uint32_t c = 0; c < format.channels; ++c) {
                unsigned char* at = bytes.data() + (i * format.channels + c) *
                                                       (format.type == SampleType::float32 ? 4 : 2);
                if (format.type == SampleType::float32) {
                    const float sample = float(value);
                    std::memcpy(at, &sample, 4);
                } else {
                    const auto sample = static_cast<std::int16_t>(std::lround(value * 32767));
                    std::memcpy(at, &sample, 2);
                }
            }
        }
        handler(bytes.data(), frames, capturedAt);
        return true;
    }

    bool running(Stream which) {
        std::lock_guard lock(mutex_);
        return bool(slotOf(which).handler);
    }
    int streamsOpened(Stream which) {
        std::lock_guard lock(mutex_);
        return slotOf(which).opened;
    }
    // Connections that have been opened and not yet dropped by everyone who held them.
    int openConnections() {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    // Waits until every connection is dropped, at most the timeout.
    bool connectionsDropped(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return connections_ == 0; });
    }

    // Until released, the system audio's start waits in its look-up of the default sink.
    void holdSystemStart() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void releaseSystemStart() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }
    // Waits until `count` system-audio starts wait at the hold, at most the timeout.
    bool systemStartsWaiting(int count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return waiting_ >= count; });
    }

private:
    struct Slot {
        FrameHandler handler;
        SampleFormat format;
        int opened = 0;
    };

    class ToneStream : public AudioStream {
    public:
        ToneStream(std::shared_ptr<ToneAudioSource> source, Stream which)
            : source_(std::move(source)), which_(which) {}
        ~ToneStream() override {
            std::lock_guard lock(source_->mutex_);
            source_->slotOf(which_).handler = nullptr;
        }

    private:
        std::shared_ptr<ToneAudioSource> source_;
        Stream which_;
    };

    class Connection : public AudioConnection {
    public:
        explicit Connection(std::shared_ptr<ToneAudioSource> source) : source_(std::move(source)) {}
        ~Connection() override {
            {
                std::lock_guard lock(source_->mutex_);
                --source_->connections_;
            }
            source_->changed_.notify_all();
        }
        Result<std::optional<AudioDevice>> defaultSource() override {
            return std::optional<AudioDevice>(AudioDevice{"tone-mic", source_->microphone_});
        }
        Result<std::optional<std::string>> defaultSinkMonitor() override {
            std::unique_lock lock(source_->mutex_);
            ++source_->waiting_;
            source_->changed_.notify_all();
            source_->changed_.wait(lock, [&] { return !source_->held_; });
            --source_->waiting_;
            return std::optional<std::string>("tone-speakers.monitor");
        }
        Result<std::unique_ptr<AudioStream>> record(const std::string& device, SampleFormat format,
                                                    FrameHandler handler) override {
            const Stream which = device == "tone-mic" ? Stream::microphone : Stream::system;
            std::function<void(Stream)> recorded;
            {
                std::lock_guard lock(source_->mutex_);
                Slot& slot = source_->slotOf(which);
                slot.handler = std::move(handler);
                slot.format = format;
                ++slot.opened;
                recorded = source_->onRecord;
            }
            if (recorded) {
                recorded(which); // the stream runs before its record call has returned
            }
            return std::unique_ptr<AudioStream>(new ToneStream(source_, which));
        }

    private:
        std::shared_ptr<ToneAudioSource> source_;
    };

    Slot& slotOf(Stream which) { return which == Stream::microphone ? mic_ : system_; }

    const SampleFormat microphone_;
    std::mutex mutex_;

public:
    // Called inside each record call once its stream runs (set before the recording starts).
    std::function<void(Stream)> onRecord;

private:
    std::condition_variable changed_;
    Slot mic_;
    Slot system_;
    int connections_ = 0;
    bool held_ = false;
    int waiting_ = 0;
};

// A session over the tone, with every permission granted.
inline std::unique_ptr<MirvoListenSession>
sessionOnTone(const std::shared_ptr<ToneAudioSource>& tone, ListenSessionSettings settings = {}) {
    auto permissions = std::make_shared<SystemPermissions>(std::make_shared<GrantingAuthority>());
    return std::make_unique<MirvoListenSession>(tone, permissions, settings);
}

} // namespace mirvo::test
