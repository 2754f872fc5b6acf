// Helpers of the recording tests: the main loop, tone playback through the test audio server,
// WAV reading and frequency estimates, private audio servers.
#pragma once

#include "linux/pulse_audio_source.hpp"
#include "linux/pulse_permissions.hpp"
#include "listen_session.hpp"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <glib.h>
#include <memory>
#include <pulse/pulseaudio.h>
#include <sndfile.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace mirvo::test {

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// Runs work on a second thread while this (main) thread runs the default main context.
inline void runWithMainLoop(const std::function<void()>& work) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread worker([&] {
        work();
        // Quit from the loop itself, so a quit before the loop runs is not lost.
        g_main_context_invoke(
            nullptr,
            [](gpointer data) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(data));
                return G_SOURCE_REMOVE;
            },
            loop);
    });
    g_main_loop_run(loop);
    worker.join();
    g_main_loop_unref(loop);
}

// Iterates the default main context until it has nothing pending.
inline void drainMainContext() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

inline std::filesystem::path freshFolder(const std::string& name) {
    const char* base = std::getenv("XDG_DATA_HOME");
    auto root = std::filesystem::path(
                    base != nullptr ? base : std::filesystem::temp_directory_path().c_str()) /
                "engine-tests" / (name + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    return root;
}

struct Tone {
    std::string sink;
    double frequency = 0;
    int channels = 1;
};

namespace detail {

struct Player {
    pa_stream* stream = nullptr;
    std::vector<short> samples;
};

inline void signalLoop(void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

} // namespace detail

// Plays each tone (amplitude 0.5) into its sink, all uncorked in one step after they have been
// buffered, for `length`, sounding at the frames (of 48 kHz) where `sounding` holds and silent
// elsewhere. Blocks until everything has played.
inline void playPatternTogether(const std::vector<Tone>& tones, std::chrono::milliseconds length,
                                const std::function<bool(long frame)>& sounding,
                                const std::string& server = {}) {
    constexpr int kRate = 48000;
    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(loop), "tone-player");
    pa_context_set_state_callback(
        context, [](pa_context*, void* data) { detail::signalLoop(data); }, loop);
    pa_context_connect(context, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                       nullptr);
    pa_threaded_mainloop_start(loop);
    pa_threaded_mainloop_lock(loop);
    while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) &&
           pa_context_get_state(context) != PA_CONTEXT_READY) {
        pa_threaded_mainloop_wait(loop);
    }
    if (pa_context_get_state(context) != PA_CONTEXT_READY) {
        pa_threaded_mainloop_unlock(loop);
        throw std::runtime_error("tone player: no audio server");
    }
    std::vector<std::unique_ptr<detail::Player>> players;
    const long frames = length.count() * kRate / 1000;
    for (const auto& tone : tones) {
        auto player = std::make_unique<detail::Player>();
        for (long i = 0; i < frames; ++i) {
            const double value =
                sounding(i)
                    ? 0.5 * std::sin(2.0 * M_PI * tone.frequency * static_cast<double>(i) / kRate)
                    : 0.0;
            for (int c = 0; c < tone.channels; ++c) {
                player->samples.push_back(static_cast<short>(std::lround(value * 32767.0)));
            }
        }
        pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, static_cast<std::uint8_t>(tone.channels)};
        player->stream = pa_stream_new(context, "tone", &spec, nullptr);
        pa_stream_set_state_callback(
            player->stream, [](pa_stream*, void* data) { detail::signalLoop(data); }, loop);
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.tlength =
            static_cast<std::uint32_t>(pa_usec_to_bytes(100 * PA_USEC_PER_MSEC, &spec));
        attributes.prebuf = static_cast<std::uint32_t>(-1);
        attributes.minreq = static_cast<std::uint32_t>(-1);
        attributes.fragsize = static_cast<std::uint32_t>(-1);
        pa_stream_connect_playback(
            player->stream, tone.sink.c_str(), &attributes,
            static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY),
            nullptr, nullptr);
        players.push_back(std::move(player));
    }
    auto allReady = [&] {
        for (auto& player : players) {
            if (pa_stream_get_state(player->stream) != PA_STREAM_READY) {
                return false;
            }
        }
        return true;
    };
    while (!allReady()) {
        pa_threaded_mainloop_wait(loop);
    }
    // Every stream holds all its samples in the server before they start together, so a slow
    // test process cannot make one of them run dry.
    for (auto& player : players) {
        pa_stream_write(player->stream, player->samples.data(),
                        player->samples.size() * sizeof(short), nullptr, 0, PA_SEEK_RELATIVE);
    }
    for (auto& player : players) {
        pa_operation* operation = pa_stream_cork(player->stream, 0, nullptr, nullptr);
        if (operation != nullptr) {
            pa_operation_unref(operation);
        }
    }
    pa_threaded_mainloop_unlock(loop);
    std::this_thread::sleep_for(length + std::chrono::milliseconds(300));
    pa_threaded_mainloop_lock(loop);
    for (auto& player : players) {
        pa_stream_disconnect(player->stream);
        pa_stream_unref(player->stream);
    }
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
}

// Plays each tone into its sink after `silence`, for `length`, all starting together.
inline void playTonesTogether(const std::vector<Tone>& tones, std::chrono::milliseconds silence,
                              std::chrono::milliseconds length, const std::string& server = {}) {
    const long silent = silence.count() * 48;
    playPatternTogether(
        tones, silence + length, [silent](long frame) { return frame >= silent; }, server);
}

struct WavData {
    int sampleRate = 0;
    int channels = 0;
    std::vector<float> mono; // the first channel, in [-1, 1]
    bool readable = false;
    double seconds() const {
        return sampleRate > 0 ? static_cast<double>(mono.size()) / sampleRate : 0.0;
    }
};

// The first seconds of a file; all of it when seconds is negative.
inline WavData readWavStart(const std::filesystem::path& path, double seconds) {
    WavData data;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        return data;
    }
    data.readable = true;
    data.sampleRate = info.samplerate;
    data.channels = info.channels;
    const auto wanted =
        seconds < 0
            ? info.frames
            : std::min<sf_count_t>(info.frames, static_cast<sf_count_t>(seconds * info.samplerate));
    std::vector<float> frames(static_cast<std::size_t>(wanted) *
                              static_cast<std::size_t>(info.channels));
    const sf_count_t got = sf_readf_float(file, frames.data(), wanted);
    for (sf_count_t i = 0; i < got; ++i) {
        data.mono.push_back(frames[static_cast<std::size_t>(i * info.channels)]);
    }
    sf_close(file);
    return data;
}

inline WavData readWav(const std::filesystem::path& path) {
    return readWavStart(path, -1);
}

// Where each burst of sound begins (in seconds): a loud sample after at least `quiet` of quiet.
inline std::vector<double> burstOnsets(const WavData& wav, double quiet = 0.1,
                                       float threshold = 0.1f) {
    std::vector<double> onsets;
    const auto quietFrames = static_cast<long>(quiet * wav.sampleRate);
    long lastLoud = -quietFrames - 1;
    for (std::size_t i = 0; i < wav.mono.size(); ++i) {
        if (std::fabs(wav.mono[i]) <= threshold) {
            continue;
        }
        if (static_cast<long>(i) - lastLoud > quietFrames) {
            onsets.push_back(static_cast<double>(i) / wav.sampleRate);
        }
        lastLoud = static_cast<long>(i);
    }
    return onsets;
}

// Index of the first sample whose magnitude exceeds the threshold, or -1.
inline long firstLoudSample(const std::vector<float>& samples, float threshold = 0.1f) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) > threshold) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

// Frequency from the zero crossings over [begin, end).
inline double zeroCrossingFrequency(const std::vector<float>& samples, int sampleRate, long begin,
                                    long end) {
    long crossings = 0;
    for (long i = begin + 1; i < end && i < static_cast<long>(samples.size()); ++i) {
        if ((samples[static_cast<std::size_t>(i - 1)] < 0) !=
            (samples[static_cast<std::size_t>(i)] < 0)) {
            ++crossings;
        }
    }
    return static_cast<double>(crossings) / 2.0 / (static_cast<double>(end - begin) / sampleRate);
}

inline std::string commandOutput(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    pclose(pipe);
    return out;
}

// Number of record streams that clients hold on the server at the address (empty: the default
// one); the virtual microphone's own stream, held by a module, does not count.
inline int recordStreamCount(const std::string& server = {}) {
    const std::string prefix = server.empty() ? "" : "PULSE_SERVER='" + server + "' ";
    const std::string out = commandOutput(
        prefix + "pactl list short source-outputs 2>/dev/null | awk '$3 != \"-\"' | wc -l");
    return std::atoi(out.c_str());
}

// The kind of audio server the test services run (VELOMAR_AUDIO_SERVER): PipeWire's PulseAudio
// server, or else PulseAudio.
inline bool onPipeWire() {
    const char* server = std::getenv("VELOMAR_AUDIO_SERVER");
    return server != nullptr && std::string(server) == "pipewire";
}

// Whether the test services' sinks stay idle until something plays (VELOMAR_TEST_SINKS=idle).
inline bool sinksIdle() {
    const char* sinks = std::getenv("VELOMAR_TEST_SINKS");
    return sinks != nullptr && std::string(sinks) == "idle";
}

// How far apart a moment may lie in the two files. With a call's streams the devices run at a
// call's latency. Without them, PipeWire's server gives a monitor's frames one cycle of its sink
// before they play and says nothing of it (up to 43 ms on a sink that only the recording's stream
// paces), and PulseAudio's idle sink places a sound that begins on it up to about half a block of
// the recording's latency from where the server's times put it.
inline double alignmentBound() {
    if (!sinksIdle()) {
        return 0.020;
    }
    return onPipeWire() ? 0.050 : 0.035;
}

// A private audio server of the test services' kind, started with the given modules (lines of a
// PulseAudio startup script, which are pactl commands too) after its native protocol module, and
// PulseAudio's daemon options (PipeWire's server has none of them).
class PrivateAudioServer {
public:
    explicit PrivateAudioServer(const std::vector<std::string>& modules,
                                const std::vector<std::string>& options = {})
        : modules_(modules), options_(options) {
        state_ = std::filesystem::temp_directory_path() /
                 ("engine-pulse-" + std::to_string(getpid()) + "-" + std::to_string(++counter()));
        std::filesystem::remove_all(state_);
        start();
    }
    ~PrivateAudioServer() {
        kill();
        std::error_code ignored;
        std::filesystem::remove_all(state_, ignored);
    }
    PrivateAudioServer(const PrivateAudioServer&) = delete;
    PrivateAudioServer& operator=(const PrivateAudioServer&) = delete;

    const std::string& address() const { return address_; }
    // Ends every process of the server with SIGKILL, as a crash does.
    void kill() {
        if (!callStreams_.empty()) {
            commandOutput("'" + callStreams_ + "' stop '" + state_.string() + "' 2>&1");
            callStreams_.clear();
        }
        if (!service_.empty()) {
            // Its processes are not this process's children: killed by their pid file, then the
            // service script clears what they left.
            commandOutput("for p in $(cat '" + (state_ / "pids").string() +
                          "' 2>/dev/null); do kill -9 $p 2>/dev/null; done");
            commandOutput("'" + service_ + "' stop '" + state_.string() + "' 2>&1");
            service_.clear();
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = 0;
        }
    }
    // After kill(): the same server again, at the same address, with the same devices.
    void start() {
        if (onPipeWire()) {
            startPipeWire(modules_);
            startCallStreams();
            return;
        }
        const auto& modules = modules_;
        const auto& options = options_;
        std::filesystem::create_directories(state_ / "home");
        std::filesystem::create_directories(state_ / "run");
        std::filesystem::permissions(state_ / "run", std::filesystem::perms::owner_all);
        const auto socket = state_ / "native";
        {
            std::ofstream config(state_ / "default.pa");
            config << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                   << socket.string() << "\n";
            for (const auto& line : modules) {
                config << line << "\n";
            }
        }
        address_ = "unix:" + socket.string();
        const std::string home = "HOME=" + (state_ / "home").string();
        const std::string run = "XDG_RUNTIME_DIR=" + (state_ / "run").string();
        const std::string configFile = (state_ / "default.pa").string();
        const std::string log = "--log-target=file:" + (state_ / "pulseaudio.log").string();
        std::vector<std::string> args = {"pulseaudio",
                                         "-n",
                                         "-F",
                                         configFile,
                                         "--daemonize=no",
                                         "--exit-idle-time=-1",
                                         "--disallow-exit",
                                         "--use-pid-file=no",
                                         log};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> env = {home, run, "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& entry : env) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        // The server gets no standard streams of the test: should the test die, its runner is
        // not left waiting on them.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int fd : {0, 1, 2}) {
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                             fd == 0 ? O_RDONLY : O_WRONLY, 0);
        }
        const int spawned =
            posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            throw std::runtime_error("could not start pulseaudio");
        }
        if (!eventually([&] {
                return commandOutput("PULSE_SERVER='" + address_ + "' pactl info 2>/dev/null")
                           .size() > 0;
            })) {
            throw std::runtime_error("pulseaudio did not start");
        }
        startCallStreams();
    }

private:
    static int& counter() {
        static int value = 0;
        return value;
    }
    // A call's own low-latency streams on every sink, beside the test services' starter (as the
    // test services' own server has them).
    void startCallStreams() {
        const char* service = std::getenv("VELOMAR_AUDIO_SERVICE");
        if (service == nullptr || *service == '\0') {
            kill();
            throw std::runtime_error("VELOMAR_AUDIO_SERVICE names no test audio starter");
        }
        callStreams_ = (std::filesystem::path(service).parent_path() / "call-streams.sh").string();
        commandOutput("'" + callStreams_ + "' start '" + state_.string() + "' '" + address_ +
                      "' 2>&1");
    }
    // The test services' PipeWire starter with no devices, then the modules through pactl.
    void startPipeWire(const std::vector<std::string>& modules) {
        const char* service = std::getenv("VELOMAR_AUDIO_SERVICE");
        if (service == nullptr || *service == '\0') {
            throw std::runtime_error("VELOMAR_AUDIO_SERVICE names no PipeWire starter");
        }
        service_ = service;
        address_ = commandOutput("'" + service_ + "' start '" + state_.string() + "' bare");
        while (!address_.empty() && (address_.back() == '\n' || address_.back() == ' ')) {
            address_.pop_back();
        }
        if (address_.rfind("unix:", 0) != 0) {
            kill();
            throw std::runtime_error("pipewire did not start");
        }
        for (const auto& line : modules) {
            const std::string out = commandOutput("PULSE_SERVER='" + address_ + "' pactl " + line +
                                                  " >/dev/null 2>&1 && echo ok");
            if (out.find("ok") == std::string::npos) {
                kill();
                throw std::runtime_error("pactl " + line + " failed on pipewire");
            }
        }
    }
    const std::vector<std::string> modules_;
    const std::vector<std::string> options_;
    std::filesystem::path state_;
    std::string address_;
    std::string service_;     // the starter of a PipeWire server, else empty
    std::string callStreams_; // the starter of the call's streams, once they run
    pid_t pid_ = 0;
};

// The modules of the test services' server: sinks "speakers" and "micsink", the virtual
// microphone "virtmic" fed by micsink.
inline const std::vector<std::string> kTestServerModules = {
    "load-module module-null-sink sink_name=speakers rate=48000 channels=2",
    "load-module module-null-sink sink_name=micsink channels=1",
    "load-module module-remap-source source_name=virtmic master=micsink.monitor channels=1",
    "set-default-sink speakers",
    "set-default-source virtmic",
};

// A session of its own over the server at the address, with the server's own permission answers.
inline std::unique_ptr<MirvoListenSession> sessionOn(const std::string& server) {
    auto permissions =
        std::make_shared<SystemPermissions>(std::make_shared<PulsePermissionAuthority>(server));
    return std::make_unique<MirvoListenSession>(std::make_shared<PulseAudioSource>(server),
                                                permissions);
}

} // namespace mirvo::test
