// Records both sources for N seconds with the capture engine and, in the same run, with two
// parecord processes on the same devices; prints CPU seconds per recorded minute, the
// engine/parecord ratio and the frames lost, for the server it finds (PulseAudio, or PipeWire's
// PulseAudio server), which it names. Frames lost are counted from what the files hold: a frame
// counter plays into the default sink and into the sink that feeds the microphone (the test
// services' "micsink", or the one named) from before the start to after the stop, and every frame
// of the span from the start to the stop that a file lacks is lost: values missing from its run
// of the counter, and the frames before its first value and after its last (each file's first
// frame after the start is printed); silence between two values that follow on (the player ran
// dry) is not. It also prints each stream's rate on the server's clock. The sinks carry only the
// counter; --call-streams adds a call's silent 10 ms stream to each.
//   listen_bench [--call-streams] [SECONDS] [MIC_FEED_SINK]   (default 60; uses the default
//   audio server, PULSE_SERVER)
#include "linux/pulse_audio_source.hpp"
#include "listen_session.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sndfile.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace {

double cpuSeconds(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct WavFrames {
    long long frames = 0;
    int rate = 0;
};

WavFrames framesOf(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        return {};
    }
    sf_close(file);
    return {static_cast<long long>(info.frames), info.samplerate};
}

// Frames on disk from the file's size and its data chunk, which a writer appends to before it
// updates the header's counts.
long long framesOnDisk(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return 0;
    }
    unsigned char head[8192];
    const std::size_t got = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
    auto le = [&](std::size_t at, int bytes) {
        unsigned long value = 0;
        for (int i = bytes - 1; i >= 0; --i) {
            value = value << 8 | head[at + static_cast<std::size_t>(i)];
        }
        return value;
    };
    unsigned long blockAlign = 0;
    for (std::size_t at = 12; at + 8 <= got;) {
        const unsigned long size = le(at + 4, 4);
        if (std::memcmp(head + at, "fmt ", 4) == 0 && at + 22 <= got) {
            blockAlign = le(at + 8 + 12, 2);
        }
        if (std::memcmp(head + at, "data", 4) == 0) {
            std::error_code ignored;
            const auto total = std::filesystem::file_size(path, ignored);
            const auto dataStart = at + 8;
            return blockAlign == 0 || ignored || total < dataStart
                       ? 0
                       : static_cast<long long>((total - dataStart) / blockAlign);
        }
        at += 8 + size + (size & 1);
    }
    return 0;
}

std::string commandLine(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        out += buffer;
    }
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    return pid;
}

void report(const char* who, const char* stream, const WavFrames& written, double elapsed,
            long long framesBefore) {
    const long long expected = framesBefore + static_cast<long long>(elapsed * written.rate);
    std::printf("  %-9s %-6s rate %6d  from the time %9lld  written %9lld (%+.3f s)\n", who, stream,
                written.rate, expected, written.frames,
                written.rate > 0 ? static_cast<double>(written.frames - expected) / written.rate
                                 : 0.0);
}

// The counter's value of frame n, in every channel: n modulo 65536, as a 16-bit sample.
constexpr long kCounterPeriod = 65536;

struct Break {
    long before = 0; // the last value before the missing ones
    long after = 0;  // the first value after them
    long long lost = 0;
    long long at = 0; // the file's frame where the values resume
    bool operator<(const Break& other) const {
        return std::tie(before, after) < std::tie(other.before, other.after);
    }
};

struct Continuity {
    long long counted = 0;     // frames that carry the counter
    long long lost = 0;        // counter values missing between two that are present
    std::vector<Break> breaks; // the places where values are missing
    long long silent = 0;      // silent frames between two counter values
    long long first = 0;       // the file's frame where the counter starts
    long long last = -1;       // the file's frame of the counter's last value
    long long end = 0;         // the file's frame count
};

// Reads the first channel of a file that recorded the counter (16-bit or float samples) and
// counts the values missing from its run, from its first non-zero frame on.
Continuity continuityOf(const std::filesystem::path& path) {
    Continuity result;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr || info.channels <= 0) {
        if (file != nullptr) {
            sf_close(file);
        }
        return result;
    }
    // Both sample types read back as v / 32768 (libsndfile's normalised reads), so the 16-bit
    // value comes back exactly.
    std::vector<float> block(static_cast<std::size_t>(info.channels) * 4096);
    bool started = false;
    long long position = 0;
    long last = 0;
    long long silentRun = 0;
    for (;;) {
        const sf_count_t frames = sf_readf_float(file, block.data(), 4096);
        if (frames <= 0) {
            break;
        }
        for (sf_count_t i = 0; i < frames; ++i, ++position) {
            const float sample =
                block[static_cast<std::size_t>(i) * static_cast<std::size_t>(info.channels)];
            const long value = static_cast<unsigned short>(
                static_cast<short>(std::lround(static_cast<double>(sample) * 32768.0)));
            if (!started) {
                started = value != 0;
                result.first = position;
                last = value;
                result.counted += started ? 1 : 0;
                result.last = started ? position : -1;
                continue;
            }
            if (value != 0) {
                result.last = position;
            }
            const long next = (last + 1) % kCounterPeriod;
            if (value == next) {
                result.silent += silentRun;
                silentRun = 0;
                last = value;
                ++result.counted;
            } else if (value == 0) {
                ++silentRun; // counted as silence once the counter resumes
            } else {
                result.silent += silentRun;
                silentRun = 0;
                const long long missing = (value - next + kCounterPeriod) % kCounterPeriod;
                result.lost += missing;
                result.breaks.push_back({last, value, missing, position});
                last = value;
                ++result.counted;
            }
        }
    }
    sf_close(file);
    result.end = position;
    return result;
}

// The engine's losses are the breaks in its file that the peer's file of the same source does not
// have: a break in both is upstream of the recorders (the player, or the server's own cycle). A
// break of the server's cycle can leave different breaks in each file (one stream gets a cycle of
// silence, or misses a cycle, where the other gets the counter), so breaks are paired by where
// they are, not by their values alone (the counter repeats every 65536 frames): one of the
// engine's is upstream when the peer's file breaks within a quarter of a second of it. The files'
// offset is the median of the breaks whose values agree in both; breaks outside the span the
// peer's file holds are not compared.
void reportContinuity(const char* stream, const std::filesystem::path& engine,
                      const std::filesystem::path& peer, int engineRate, int peerRate,
                      double recordedSeconds) {
    const Continuity ours = continuityOf(engine);
    const Continuity theirs = continuityOf(peer);
    std::vector<long long> offsets;
    {
        std::multiset<Break> same(theirs.breaks.begin(), theirs.breaks.end());
        for (const Break& b : ours.breaks) {
            const auto found = same.find(b);
            if (found != same.end()) {
                offsets.push_back(found->at - b.at);
                same.erase(found);
            }
        }
    }
    std::sort(offsets.begin(), offsets.end());
    const long long offset = offsets.empty() ? 0 : offsets[offsets.size() / 2];
    const long long tolerance = engineRate / 4;
    std::vector<bool> paired(theirs.breaks.size(), false);
    long long upstreamOurs = 0; // frames lost in the engine's breaks that the peer's file shares
    std::vector<Break> own;
    long long outside = 0;
    for (const Break& b : ours.breaks) {
        if (!offsets.empty() &&
            (b.at + offset - tolerance < theirs.first || b.at + offset + tolerance > theirs.end)) {
            ++outside;
            continue;
        }
        bool near = false;
        for (std::size_t i = 0; !offsets.empty() && i < theirs.breaks.size(); ++i) {
            if (std::llabs(theirs.breaks[i].at - b.at - offset) <= tolerance) {
                paired[i] = true;
                near = true;
            }
        }
        if (near) {
            upstreamOurs += b.lost;
        } else {
            own.push_back(b);
        }
    }
    long long ownLost = 0;
    for (const Break& b : own) {
        ownLost += b.lost;
    }
    long long upstreamTheirs = 0;
    std::size_t sharedPlaces = 0;
    for (std::size_t i = 0; i < theirs.breaks.size(); ++i) {
        if (paired[i]) {
            upstreamTheirs += theirs.breaks[i].lost;
            ++sharedPlaces;
        }
    }
    auto seconds = [](long long frames, int rate) {
        return rate > 0 ? static_cast<double>(frames) / rate : 0.0;
    };
    // The file stands for the span from the start to the stop, all of which the counter played:
    // what comes before its first value and after its last is lost as well.
    const long long span = std::llround(recordedSeconds * engineRate);
    const long long before = ours.last >= 0 ? ours.first : span;
    const long long after = ours.last >= 0 ? std::max(0LL, span - ours.last - 1) : 0;
    std::printf("  engine    %-6s first frame %.3f s after the start; the counter's span %lld "
                "frames, lost before its first value %lld (%.3f s), after its last %lld "
                "(%.3f s)\n",
                stream, seconds(before, engineRate), span, before, seconds(before, engineRate),
                after, seconds(after, engineRate));
    std::printf(
        "  engine    %-6s counter frames %9lld  lost %7lld (%.3f s) in %zu places, of which "
        "not in parecord's: %lld (%.3f s) in %zu; lost in all %lld (%.3f s)\n",
        stream, ours.counted, ours.lost, seconds(ours.lost, engineRate), ours.breaks.size(),
        ownLost, seconds(ownLost, engineRate), own.size(), ownLost + before + after,
        seconds(ownLost + before + after, engineRate));
    for (const Break& b : own) {
        std::printf("  engine    %-6s   lost %lld frames at %.3f s of its file\n", stream, b.lost,
                    seconds(b.at, engineRate));
    }
    std::printf("  parecord  %-6s counter frames %9lld  lost %7lld (%.3f s) in %zu places\n",
                stream, theirs.counted, theirs.lost, seconds(theirs.lost, peerRate),
                theirs.breaks.size());
    std::printf(
        "  upstream  %-6s where both files break (%zu of parecord's places): engine's file "
        "lacks %lld frames, parecord's %lld; engine's breaks outside parecord's span: %lld\n",
        stream, sharedPlaces, upstreamOurs, upstreamTheirs, outside);
}

struct SinkSpec {
    int channels = 0;
    int rate = 0;
};

SinkSpec sinkSpec(const std::string& sink) {
    SinkSpec spec;
    const std::string line =
        commandLine("pactl list short sinks | awk -v s='" + sink + "' '$2 == s {print $5, $6}'");
    std::sscanf(line.c_str(), "%dch %dHz", &spec.channels, &spec.rate);
    return spec;
}

// Plays the frame counter into the sink through pacat, fed by a child process of its own (so its
// work is not the benchmark's). Answers the pids of pacat and of the feeder.
std::pair<pid_t, pid_t> playCounter(const std::string& sink, const SinkSpec& spec) {
    int fds[2];
    if (pipe(fds) != 0) {
        return {-1, -1};
    }
    const pid_t feeder = fork();
    if (feeder == 0) {
        close(fds[0]);
        std::vector<short> block(static_cast<std::size_t>(spec.channels) * 4800);
        for (long n = 0;;) {
            for (std::size_t i = 0; i < 4800; ++i, ++n) {
                const auto value =
                    static_cast<short>(static_cast<unsigned short>(n % kCounterPeriod));
                for (int c = 0; c < spec.channels; ++c) {
                    block[i * static_cast<std::size_t>(spec.channels) +
                          static_cast<std::size_t>(c)] = value;
                }
            }
            const auto* bytes = reinterpret_cast<const char*>(block.data());
            std::size_t left = block.size() * sizeof(short);
            while (left > 0) {
                const ssize_t wrote = write(fds[1], bytes, left);
                if (wrote <= 0) {
                    _exit(0);
                }
                bytes += wrote;
                left -= static_cast<std::size_t>(wrote);
            }
        }
    }
    close(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    std::vector<std::string> args = {"pacat",
                                     "--playback",
                                     "--raw",
                                     "--format=s16le",
                                     "--rate=" + std::to_string(spec.rate),
                                     "--channels=" + std::to_string(spec.channels),
                                     "--latency-msec=500",
                                     "--device=" + sink,
                                     "--client-name=frame-counter"};
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t player = -1;
    if (posix_spawnp(&player, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        player = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    return {player, feeder};
}

// The engine's own audio source, with each stream's frames and capture times noted as they pass:
// the stream's rate on the server's clock is its frames over the span of their capture times.
class RateProbe : public mirvo::AudioSource {
public:
    struct Rate {
        std::string device;
        std::uint32_t nominal = 0;
        std::uint64_t frames = 0;
        std::uint64_t lastFrames = 0;
        std::optional<mirvo::CaptureClock::time_point> first;
        mirvo::CaptureClock::time_point last;
    };
    explicit RateProbe(std::shared_ptr<mirvo::AudioSource> inner) : inner_(std::move(inner)) {}
    mirvo::Result<std::shared_ptr<mirvo::AudioConnection>> open() override {
        auto connection = inner_->open();
        if (!connection.ok()) {
            return connection.error();
        }
        return std::shared_ptr<mirvo::AudioConnection>(
            std::make_shared<Connection>(std::move(connection.value()), rates_));
    }
    std::vector<Rate> rates() {
        std::lock_guard lock(rates_->mutex);
        std::vector<Rate> copy;
        for (const auto& rate : rates_->streams) {
            copy.push_back(*rate);
        }
        return copy;
    }

private:
    struct Rates {
        std::mutex mutex;
        std::vector<std::shared_ptr<Rate>> streams;
    };
    class Connection : public mirvo::AudioConnection {
    public:
        Connection(std::shared_ptr<mirvo::AudioConnection> inner, std::shared_ptr<Rates> rates)
            : inner_(std::move(inner)), rates_(std::move(rates)) {}
        mirvo::Result<std::optional<mirvo::AudioDevice>> defaultSource() override {
            return inner_->defaultSource();
        }
        mirvo::Result<std::optional<std::string>> defaultSinkMonitor() override {
            return inner_->defaultSinkMonitor();
        }
        mirvo::Result<void> watchDefaults(std::function<void()> changed) override {
            return inner_->watchDefaults(std::move(changed));
        }
        bool lost() const override { return inner_->lost(); }
        mirvo::Result<std::unique_ptr<mirvo::AudioStream>>
        record(const std::string& device, mirvo::SampleFormat format,
               mirvo::FrameHandler handler) override {
            auto rate = std::make_shared<Rate>();
            rate->device = device;
            rate->nominal = format.sampleRate;
            {
                std::lock_guard lock(rates_->mutex);
                rates_->streams.push_back(rate);
            }
            return inner_->record(
                device, format,
                [rates = rates_, rate, handler = std::move(handler)](
                    const void* data, std::size_t frames, mirvo::CaptureClock::time_point at) {
                    {
                        std::lock_guard lock(rates->mutex);
                        if (!rate->first) {
                            rate->first = at;
                        } else {
                            rate->frames += rate->lastFrames;
                        }
                        rate->last = at;
                        rate->lastFrames = frames;
                    }
                    handler(data, frames, at);
                });
        }

    private:
        std::shared_ptr<mirvo::AudioConnection> inner_;
        std::shared_ptr<Rates> rates_;
    };
    std::shared_ptr<mirvo::AudioSource> inner_;
    std::shared_ptr<Rates> rates_ = std::make_shared<Rates>();
};

// A call's own streams: a silent 10 ms playback stream into each sink, for the run.
std::vector<pid_t> playCallStreams() {
    std::vector<pid_t> players;
    const std::string sinks = commandLine("pactl list short sinks | awk '{print $2}'");
    std::size_t from = 0;
    while (from < sinks.size()) {
        const std::size_t end = std::min(sinks.find('\n', from), sinks.size());
        const std::string sink = sinks.substr(from, end - from);
        from = end + 1;
        const SinkSpec spec = sinkSpec(sink);
        if (spec.channels <= 0) {
            continue;
        }
        const pid_t pid = spawn(
            {"pacat", "--playback", "--raw", "--latency-msec=10", "--device=" + sink,
             "--format=s16le", "--channels=" + std::to_string(spec.channels),
             "--rate=" + std::to_string(spec.rate), "--client-name=call-stream", "/dev/zero"});
        if (pid > 0) {
            players.push_back(pid);
        }
    }
    return players;
}

} // namespace

int main(int argc, char** argv) {
    bool callStreams = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--call-streams") {
            callStreams = true;
        } else {
            args.emplace_back(argv[i]);
        }
    }
    const double seconds = !args.empty() ? std::atof(args[0].c_str()) : 60.0;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: listen_bench [--call-streams] [SECONDS] [MIC_FEED_SINK]\n");
        return 2;
    }
    const std::string source = commandLine("pactl get-default-source 2>/dev/null");
    const std::string sink = commandLine("pactl get-default-sink 2>/dev/null");
    if (source.empty() || sink.empty()) {
        std::fprintf(stderr, "listen_bench: no audio server with a default source and sink\n");
        return 1;
    }
    const std::string server = commandLine("pactl info 2>/dev/null | sed -n 's/^Server Name: //p'");
    const std::string monitor = sink + ".monitor";
    const std::string sourceSpec = commandLine("pactl list short sources | awk -v s='" + source +
                                               "' '$2 == s {print $5, $6}'");
    int sourceChannels = 1;
    int sourceRate = 48000;
    std::sscanf(sourceSpec.c_str(), "%dch %dHz", &sourceChannels, &sourceRate);

    const auto root =
        std::filesystem::temp_directory_path() / ("listen-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(root);

    // The counters start first, so that every recorder starts in the middle of their runs.
    signal(SIGPIPE, SIG_IGN);
    const std::string micFeed = args.size() > 1 ? args[1] : "micsink";
    const std::vector<pid_t> calls = callStreams ? playCallStreams() : std::vector<pid_t>();
    std::vector<pid_t> counters;
    bool micCounter = false;
    for (const std::string& feed : {sink, micFeed}) {
        const SinkSpec spec = sinkSpec(feed);
        if (spec.channels <= 0 || spec.rate <= 0) {
            continue;
        }
        const auto [player, feeder] = playCounter(feed, spec);
        if (player > 0 && feeder > 0) {
            counters.insert(counters.end(), {player, feeder});
            micCounter = micCounter || feed == micFeed;
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));

    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto probe = std::make_shared<RateProbe>(std::make_shared<mirvo::PulseAudioSource>(""));
    mirvo::MirvoListenSession session(probe, mirvo::systemPermissions());
    const auto engineStart = std::chrono::steady_clock::now();
    auto started = session.beginListening(root.string(), "engine");
    if (!started.ok()) {
        std::fprintf(stderr, "listen_bench: %s\n", started.error().text.c_str());
        return 1;
    }
    const auto startReturned = std::chrono::steady_clock::now();
    // When each file received its first data (its first 4 KiB), and the frames it held then: frames
    // are expected from then on.
    const auto folder = root / "engine";
    const std::vector<std::filesystem::path> files = {folder / "mic.wav", root / "peer-mic.wav",
                                                      root / "peer-system.wav"};
    std::vector<std::optional<std::chrono::steady_clock::time_point>> firstData(files.size());
    std::vector<long long> framesAtFirstData(files.size(), 0);
    // The peer: parecord on the same two devices, in the formats the engine writes, started once
    // the engine's system-audio stream is made. When the server's cycle runs late, the record
    // stream on a source that it serves last can miss that cycle (a few times in ten minutes on
    // the test services' PipeWire, 5 ms each) where the ones before it do not: the engine's streams
    // come first, so that a cycle the server gave them is in the peer's file too. The wait and the
    // start are the benchmark's work, not the engine's: their CPU is taken off.
    rusage peerBefore{};
    getrusage(RUSAGE_THREAD, &peerBefore);
    for (int i = 0; i < 10000 && !std::filesystem::exists(folder / "system.wav"); ++i) {
        std::error_code ignored;
        if (!firstData[0] && std::filesystem::file_size(files[0], ignored) > 4096 && !ignored) {
            firstData[0] = std::chrono::steady_clock::now();
            framesAtFirstData[0] = framesOnDisk(files[0]);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const pid_t micPeer = spawn({"parecord", "--device=" + source, "--format=float32le",
                                 "--rate=" + std::to_string(sourceRate),
                                 "--channels=" + std::to_string(sourceChannels),
                                 "--file-format=wav", (root / "peer-mic.wav").string()});
    const pid_t systemPeer =
        spawn({"parecord", "--device=" + monitor, "--format=s16le", "--rate=48000", "--channels=2",
               "--file-format=wav", (root / "peer-system.wav").string()});
    if (micPeer < 0 || systemPeer < 0) {
        std::fprintf(stderr, "listen_bench: could not start parecord\n");
        return 1;
    }
    const auto peerStart = std::chrono::steady_clock::now();

    rusage peerAfter{};
    getrusage(RUSAGE_THREAD, &peerAfter);
    const auto end = engineStart + std::chrono::duration<double>(seconds);
    // The watch below is the benchmark's own work, not the engine's: its CPU is taken off.
    rusage watchBefore{};
    getrusage(RUSAGE_THREAD, &watchBefore);
    while (std::chrono::steady_clock::now() < end) {
        bool all = true;
        for (std::size_t i = 0; i < files.size(); ++i) {
            std::error_code ignored;
            const auto size = std::filesystem::file_size(files[i], ignored);
            if (!firstData[i] && !ignored && size > 4096) {
                firstData[i] = std::chrono::steady_clock::now();
                framesAtFirstData[i] = framesOnDisk(files[i]);
            }
            all = all && firstData[i].has_value();
        }
        if (all) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    rusage watchAfter{};
    getrusage(RUSAGE_THREAD, &watchAfter);
    std::this_thread::sleep_until(end);
    const auto engineStop = std::chrono::steady_clock::now();
    const auto result = session.endListening();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // parecord sends what its server gathered (up to 2 s) only once a fragment is full: it runs on
    // a while, so that its files hold everything the engine's do and a break in the engine's file
    // that parecord's lacks is the engine's own.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto peerStop = std::chrono::steady_clock::now();
    kill(micPeer, SIGINT);
    kill(systemPeer, SIGINT);
    for (pid_t pid : counters) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    for (pid_t pid : calls) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    double peerCpu = 0;
    for (pid_t pid : {micPeer, systemPeer}) {
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        peerCpu += cpuSeconds(usage);
    }
    const double engineElapsed = std::chrono::duration<double>(engineStop - engineStart).count();
    const double recordedFromStart =
        std::chrono::duration<double>(engineStop - startReturned).count();
    const double peerElapsed = std::chrono::duration<double>(peerStop - peerStart).count();
    auto since = [&](std::size_t i, std::chrono::steady_clock::time_point stop) {
        return firstData[i] ? std::chrono::duration<double>(stop - *firstData[i]).count() : 0.0;
    };
    const double engineCpu = cpuSeconds(after) - cpuSeconds(before) -
                             (cpuSeconds(watchAfter) - cpuSeconds(watchBefore)) -
                             (cpuSeconds(peerAfter) - cpuSeconds(peerBefore));
    const double perMinuteEngine = engineCpu / (engineElapsed / 60.0);
    const double perMinutePeer = peerCpu / (peerElapsed / 60.0);

    std::printf("server %s, %s\n", server.c_str(),
                callStreams ? "a call's 10 ms stream on every sink" : "no call's streams");
    std::printf("recorded %.1f s (engine), %.1f s (parecord); source %s, monitor %s\n",
                engineElapsed, peerElapsed, source.c_str(), monitor.c_str());
    std::printf(
        "CPU seconds per recorded minute: engine %.4f, parecord (two processes) %.4f, ratio %.3f\n",
        perMinuteEngine, perMinutePeer, perMinutePeer > 0 ? perMinuteEngine / perMinutePeer : 0.0);
    std::printf("first data after the start: engine %.3f s; parecord mic %.3f s, system %.3f s\n",
                engineElapsed - since(0, engineStop), peerElapsed - since(1, peerStop),
                peerElapsed - since(2, peerStop));
    std::printf("frames from the time since the first data against the frames written (the "
                "engine's\nsystem.wav starts aligned with its mic.wav; a stream's start and stop "
                "make the difference):\n");
    const auto engineMic = framesOf(folder / "mic.wav");
    const auto engineSystem = framesOf(folder / "system.wav");
    report("engine", "mic", engineMic, since(0, engineStop), framesAtFirstData[0]);
    // system.wav begins at mic.wav's time zero.
    report("engine", "system", engineSystem, since(0, engineStop),
           engineMic.rate > 0 ? framesAtFirstData[0] * engineSystem.rate / engineMic.rate : 0);
    report("parecord", "mic", framesOf(root / "peer-mic.wav"), since(1, peerStop),
           framesAtFirstData[1]);
    report("parecord", "system", framesOf(root / "peer-system.wav"), since(2, peerStop),
           framesAtFirstData[2]);
    std::printf("frames lost, from the counter in the files (a break in both files is upstream of "
                "the recorders)%s:\n",
                micCounter ? "" : " (no microphone feed sink: the microphone is not counted)");
    if (micCounter) {
        reportContinuity("mic", folder / "mic.wav", root / "peer-mic.wav", engineMic.rate,
                         sourceRate, recordedFromStart);
    }
    reportContinuity("system", folder / "system.wav", root / "peer-system.wav", engineSystem.rate,
                     48000, recordedFromStart);
    std::printf("each stream's rate on the server's clock (frames over the span of their capture "
                "times):\n");
    for (const auto& rate : probe->rates()) {
        const double span =
            rate.first ? std::chrono::duration<double>(rate.last - *rate.first).count() : 0.0;
        const double hz = span > 0 ? static_cast<double>(rate.frames) / span : 0.0;
        std::printf("  %-28s %10.2f Hz (%+.0f ppm against %u Hz) over %.1f s\n",
                    rate.device.c_str(), hz, rate.nominal > 0 ? (hz / rate.nominal - 1) * 1e6 : 0.0,
                    rate.nominal, span);
    }
    std::printf("engine result: %llu s, %llu bytes\n",
                static_cast<unsigned long long>(result.durationSeconds),
                static_cast<unsigned long long>(result.byteSize));
    std::filesystem::remove_all(root);
    return 0;
}
