// Records both sources for N seconds with the capture engine and, in the same run, with two
// parecord processes on the same devices; prints CPU seconds per recorded minute, the frames lost
// (expected from the elapsed time against the frames written), and the engine/parecord ratio, for
// the server it finds (PulseAudio, or PipeWire's PulseAudio server), which it names.
//   listen_bench [SECONDS]   (default 60; uses the default audio server, PULSE_SERVER)
#include "linux/pulse_audio_source.hpp"
#include "listen_session.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sndfile.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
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
    const long long lost = expected > written.frames ? expected - written.frames : 0;
    std::printf("  %-9s %-6s rate %6d  expected %9lld  written %9lld  lost %7lld (%.3f s)\n", who,
                stream, written.rate, expected, written.frames, lost,
                written.rate > 0 ? static_cast<double>(lost) / written.rate : 0.0);
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: listen_bench [SECONDS]\n");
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

    // The peer: parecord on the same two devices, in the formats the engine writes.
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

    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    mirvo::MirvoListenSession session(std::make_shared<mirvo::PulseAudioSource>(""),
                                      mirvo::systemPermissions());
    const auto engineStart = std::chrono::steady_clock::now();
    auto started = session.beginListening(root.string(), "engine");
    if (!started.ok()) {
        std::fprintf(stderr, "listen_bench: %s\n", started.error().text.c_str());
        return 1;
    }
    // When each file received its first data (its first 4 KiB), and the frames it held then: frames
    // are expected from then on.
    const auto folder = root / "engine";
    const std::vector<std::filesystem::path> files = {folder / "mic.wav", root / "peer-mic.wav",
                                                      root / "peer-system.wav"};
    std::vector<std::optional<std::chrono::steady_clock::time_point>> firstData(files.size());
    std::vector<long long> framesAtFirstData(files.size(), 0);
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
    const auto peerStop = std::chrono::steady_clock::now();
    kill(micPeer, SIGINT);
    kill(systemPeer, SIGINT);
    double peerCpu = 0;
    for (pid_t pid : {micPeer, systemPeer}) {
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        peerCpu += cpuSeconds(usage);
    }
    const double engineElapsed = std::chrono::duration<double>(engineStop - engineStart).count();
    const double peerElapsed = std::chrono::duration<double>(peerStop - peerStart).count();
    auto since = [&](std::size_t i, std::chrono::steady_clock::time_point stop) {
        return firstData[i] ? std::chrono::duration<double>(stop - *firstData[i]).count() : 0.0;
    };
    const double engineCpu =
        cpuSeconds(after) - cpuSeconds(before) - (cpuSeconds(watchAfter) - cpuSeconds(watchBefore));
    const double perMinuteEngine = engineCpu / (engineElapsed / 60.0);
    const double perMinutePeer = peerCpu / (peerElapsed / 60.0);

    std::printf("server %s\n", server.c_str());
    std::printf("recorded %.1f s (engine), %.1f s (parecord); source %s, monitor %s\n",
                engineElapsed, peerElapsed, source.c_str(), monitor.c_str());
    std::printf(
        "CPU seconds per recorded minute: engine %.4f, parecord (two processes) %.4f, ratio %.3f\n",
        perMinuteEngine, perMinutePeer, perMinutePeer > 0 ? perMinuteEngine / perMinutePeer : 0.0);
    std::printf("first data after the start: engine %.3f s; parecord mic %.3f s, system %.3f s\n",
                engineElapsed - since(0, engineStop), peerElapsed - since(1, peerStop),
                peerElapsed - since(2, peerStop));
    std::printf("frames expected from the time since the first data (lost = expected - written, 0 "
                "when more were\n"
                "written; the engine's system.wav starts aligned with its mic.wav):\n");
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
    std::printf("engine result: %llu s, %llu bytes\n",
                static_cast<unsigned long long>(result.durationSeconds),
                static_cast<unsigned long long>(result.byteSize));
    std::filesystem::remove_all(root);
    return 0;
}
