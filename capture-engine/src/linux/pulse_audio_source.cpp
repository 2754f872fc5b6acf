/*
 * Adapts PulseConnection to the engine's AudioSource interface. open connects to the configured
 * server and wraps the shared connection in a PulseAudioConnection, which forwards every query and
 * record call to it. Along the way it turns each Device into an AudioDevice and each
 * PulseRecordStream into a PulseStream. Errors from the connection pass through unchanged as the
 * Result's error.
 */
#include "pulse_audio_source.hpp"

#include "pulse_connection.hpp"

namespace mirvo {
namespace {

// Owning the record stream here means that destroying this object destroys the stream, after which
// no frame is delivered.
class PulseStream : public AudioStream {
public:
    explicit PulseStream(std::unique_ptr<PulseRecordStream> stream) : stream_(std::move(stream)) {}
    bool ended() const override { return stream_->ended(); }

private:
    std::unique_ptr<PulseRecordStream> stream_;
};

class PulseAudioConnection : public AudioConnection {
public:
    explicit PulseAudioConnection(std::shared_ptr<PulseConnection> connection)
        : connection_(std::move(connection)) {}

    // There are three outcomes: the connection's error, an empty optional when the server names no
    // default source, or the device copied field by field.
    Result<std::optional<AudioDevice>> defaultSource() override {
        auto source = connection_->defaultSource();
        if (!source) {
            return source.error();
        }
        if (!source.value()) {
            return std::optional<AudioDevice>();
        }
        return std::optional<AudioDevice>(
            AudioDevice{source.value()->name, source.value()->format, source.value()->monitor});
    }

    Result<std::optional<std::string>> defaultSinkMonitor() override {
        return connection_->defaultSinkMonitor();
    }

    // changed is called on the connection's event thread, so it must not block.
    Result<void> watchDefaults(std::function<void()> changed) override {
        return connection_->watchServer(std::move(changed));
    }

    bool lost() const override { return connection_->lost(); }

    Result<std::unique_ptr<AudioStream>> record(const std::string& device, SampleFormat format,
                                                FrameHandler handler) override {
        // The default timeout kPulseWait applies. The new stream holds its own share of the
        // connection.
        auto stream = connection_->record(device, format, std::move(handler));
        if (!stream) {
            return stream.error();
        }
        return std::unique_ptr<AudioStream>(new PulseStream(std::move(stream.value())));
    }

private:
    std::shared_ptr<PulseConnection> connection_;
};

} // namespace

Result<std::shared_ptr<AudioConnection>> PulseAudioSource::open() {
    // An empty server_ selects the default server, and the timeout is kPulseWait.
    auto connection = PulseConnection::open(server_);
    if (!connection) {
        return connection.error();
    }
    return std::shared_ptr<AudioConnection>(
        std::make_shared<PulseAudioConnection>(std::move(connection.value())));
}

} // namespace mirvo
