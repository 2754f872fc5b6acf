// Chunk export against the ffmpeg command line doing the same mix and encode, peak memory for a
// short and a long recording, and the listing of 1,000 chunk files.
//
// Usage: chunk_export_bench [work folder]   (default: a fresh folder under the temp directory)
#include "chunks.hpp"
#include "mirvo_capture.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sndfile.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// One child run's measurements. Wall time runs from just before the fork to the reap. CPU is user
// plus system time, and peak is the resident maximum that wait4 reports. ok is set only for a
// normal exit with status 0.
struct Run {
    double wallSeconds = 0;
    double cpuSeconds = 0;
    long peakKiB = 0;
    bool ok = false;
};

// Writes a 48 kHz WAV of a sine, with the same sample in every channel, one second of frames per
// block. Memory stays at 48000 × channels floats whatever the length. format picks the encoding,
// such as SF_FORMAT_FLOAT or SF_FORMAT_PCM_16. Only a failed sf_open returns false.
bool writeTone(const fs::path& path, double seconds, int channels, int format, double frequency) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        return false;
    }
    // For example, 600 s gives 28,800,000 frames, written as 600 full blocks. A fractional length
    // ends with a short block that count covers.
    const auto frames = static_cast<sf_count_t>(seconds * 48000);
    std::vector<float> block(48000 * std::size_t(channels));
    const double step = 2 * M_PI * frequency / 48000;
    for (sf_count_t done = 0; done < frames;) {
        const sf_count_t count = std::min<sf_count_t>(48000, frames - done);
        for (sf_count_t i = 0; i < count; ++i) {
            // Speech-like level changes keep the encoder from coasting on a steady tone.
            const double envelope = 0.15 + 0.1 * std::sin(double(done + i) * 2 * M_PI / 48000 / 3);
            // The envelope above swings between 0.05 and 0.25 over a 3 s period, so peaks stay at
            // a quarter of full scale, well inside the 16-bit range.
            const float v = float(envelope * std::sin(step * double(done + i)));
            for (int c = 0; c < channels; ++c) {
                block[std::size_t(i * channels + c)] = v;
            }
        }
        sf_writef_float(file, block.data(), count);
        done += count;
    }
    sf_close(file);
    return true;
}

// Turns a timeval into seconds, e.g. 2 s and 500000 µs give 2.5.
double seconds(const timeval& t) {
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

// Runs work in a child process, so CPU time and peak memory are its own.
template <class Work> Run inChild(Work&& work) {
    // The clock starts before fork, so wall time includes creating the process as well as the
    // work.
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // _exit skips stdio flushing, so output buffered in the parent before the fork is not
        // written again by the child. The work's result becomes the exit status.
        _exit(work() ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    // wait4 blocks until this child ends and fills usage with that child's resources alone.
    wait4(pid, &status, 0, &usage);
    Run run;
    run.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    run.peakKiB = usage.ru_maxrss;
    // A child ended by a signal, or one whose exec returned, counts as failed.
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

Run ours(const fs::path& dir, const std::string& out) {
    return inChild([&] {
        return mirvo::MirvoChunks::convertPair(dir / "mic.wav", dir / "system.wav", dir / out).ok();
    });
}

// Exports length seconds starting start seconds into the pair, converted to ticks. For example,
// start 3000 and length 600 on the hour-long pair is its last ten minutes. Every call writes
// dir/whole.m4a.
Run exportSpan(const fs::path& dir, double start, double length) {
    return inChild([&] {
        mirvo::audio::ExportRequest request;
        request.inputs = {dir / "mic.wav", dir / "system.wav"};
        request.destination = dir / "whole.m4a";
        request.startTicks = mirvo::audio::ticksFromSeconds(start);
        request.durationTicks = mirvo::audio::ticksFromSeconds(length);
        request.timeLimit = std::chrono::hours(1);
        return mirvo::audio::exportM4A(request).ok();
    });
}

// ffmpeg mixes both inputs with amix without normalisation and forces a stereo layout. It encodes
// AAC at 96 kbit/s and 48 kHz into the ipod (M4A) muxer, with faststart moving the index to the
// front.
Run commandLine(const fs::path& dir) {
    return inChild([&] {
        const std::string mic = (dir / "mic.wav").string();
        const std::string system = (dir / "system.wav").string();
        const std::string out = (dir / "cli.m4a").string();
        execl("/usr/bin/ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-y", "-i", mic.c_str(), "-i",
              system.c_str(), "-filter_complex",
              "amix=inputs=2:normalize=0,aformat=channel_layouts=stereo", "-c:a", "aac", "-b:a",
              "96k", "-ar", "48000", "-f", "ipod", "-movflags", "+faststart", out.c_str(),
              static_cast<char*>(nullptr));
        // execl returns only when it cannot start ffmpeg, and this false then makes the run fail.
        return false;
    });
}

// Reads the file in 1 MiB pieces and discards them, so the page cache holds it before timing. A
// file that cannot be opened is skipped.
void warm(const fs::path& file) {
    std::FILE* in = std::fopen(file.c_str(), "rb");
    std::vector<char> buffer(1 << 20);
    while (in != nullptr && std::fread(buffer.data(), 1, buffer.size(), in) > 0) {
    }
    if (in != nullptr) {
        std::fclose(in);
    }
}

// The pair is a mono float microphone tone at 220 Hz and a stereo 16-bit system tone at 330 Hz. &&
// stops at the first failed write.
bool makePair(const fs::path& dir, double length) {
    fs::create_directories(dir);
    return writeTone(dir / "mic.wav", length, 1, SF_FORMAT_FLOAT, 220) &&
           writeTone(dir / "system.wav", length, 2, SF_FORMAT_PCM_16, 330);
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "chunk-export-bench";
    std::error_code ec;
    // The error_code overload does not throw, so a missing folder or a failed removal does not
    // stop the run.
    fs::remove_all(root, ec);
    const fs::path short_ = root / "600s";
    const fs::path long_ = root / "3600s";
    if (!makePair(short_, 600) || !makePair(long_, 3600)) {
        std::fprintf(stderr, "could not write the test recordings under %s\n", root.c_str());
        return 1;
    }
    ::sync(); // the chunk's own flush must not pay for the recordings just written

    std::printf("export of one 600 s pair (mic 48 kHz mono float32 + system 48 kHz stereo s16)\n");
    std::printf("to AAC-LC 48 kHz stereo 96 kbit/s in M4A; best of 3 runs each, files cached\n\n");
    warm(short_ / "mic.wav");
    warm(short_ / "system.wav");
    Run bestOurs;
    Run bestCli;
    // Each round times both tools on the same cached inputs. The best run is the one with least
    // CPU, and its wall time and memory are printed with it. Any failed export ends the program.
    for (int i = 0; i < 3; ++i) {
        const Run a = ours(short_, "chunk-000.m4a");
        const Run b = commandLine(short_);
        if (!a.ok || !b.ok) {
            std::fprintf(stderr, "an export failed (ours %d, ffmpeg %d)\n", a.ok, b.ok);
            return 1;
        }
        if (i == 0 || a.cpuSeconds < bestOurs.cpuSeconds) {
            bestOurs = a;
        }
        if (i == 0 || b.cpuSeconds < bestCli.cpuSeconds) {
            bestCli = b;
        }
    }
    std::printf("%-22s %10s %10s %12s\n", "", "wall s", "CPU s", "peak MiB");
    std::printf("%-22s %10.2f %10.2f %12.1f\n", "convertPair", bestOurs.wallSeconds,
                bestOurs.cpuSeconds, double(bestOurs.peakKiB) / 1024);
    std::printf("%-22s %10.2f %10.2f %12.1f\n", "ffmpeg command line", bestCli.wallSeconds,
                bestCli.cpuSeconds, double(bestCli.peakKiB) / 1024);
    // Ours is the numerator, so a CPU ratio of 0.90 means convertPair used a tenth less CPU than
    // ffmpeg.
    std::printf("ratio ours / ffmpeg:   wall %.2f, CPU %.2f (target: CPU at most 0.90)\n",
                bestOurs.wallSeconds / bestCli.wallSeconds,
                bestOurs.cpuSeconds / bestCli.cpuSeconds);
    std::printf("chunk sizes: ours %.2f MiB, ffmpeg %.2f MiB\n\n",
                double(fs::file_size(short_ / "chunk-000.m4a")) / 1048576,
                double(fs::file_size(short_ / "cli.m4a")) / 1048576);

    // Inputs are streamed; only the container's sample table (about 48 bytes per AAC frame of
    // output) grows, with the output's length.
    const Run shortRun = exportSpan(short_, 0, 600);
    // Same output length as shortRun from an input six times longer, so comparing the two peaks
    // isolates input length.
    const Run longChunk = exportSpan(long_, 3000, 600);
    const Run longRun = exportSpan(long_, 0, 3600);
    std::printf("peak memory of one export:\n");
    std::printf("  600 s input,  600 s out  %6.1f MiB (CPU %.1f s)\n",
                double(shortRun.peakKiB) / 1024, shortRun.cpuSeconds);
    std::printf("  3600 s input, 600 s out  %6.1f MiB (CPU %.1f s; the last 600 s)\n",
                double(longChunk.peakKiB) / 1024, longChunk.cpuSeconds);
    std::printf("  3600 s input, 3600 s out %6.1f MiB (CPU %.1f s)\n\n",
                double(longRun.peakKiB) / 1024, longRun.cpuSeconds);

    // 1,000 chunk files: hard links of one 10 s chunk.
    const fs::path many = root / "listing";
    fs::create_directories(many);
    {
        const fs::path tone = root / "tone";
        if (!makePair(tone, 10) ||
            !mirvo::MirvoChunks::convertPair(tone / "mic.wav", tone / "system.wav",
                                             many / "chunk-000.m4a")) {
            std::fprintf(stderr, "could not make the listing chunk\n");
            return 1;
        }
        // chunkURL names indices 1 to 999, each a hard link to chunk 0, giving 1,000 entries from
        // a single encode.
        for (int i = 1; i < 1000; ++i) {
            fs::create_hard_link(many / "chunk-000.m4a", mirvo::MirvoChunks::chunkURL(many, i));
        }
    }
    std::vector<char> out(1 << 20);
    const int rounds = 5;
    const auto listStart = Clock::now();
    // Five listings are timed together and averaged.
    for (int i = 0; i < rounds; ++i) {
        mirvo_list_chunks(many.c_str(), out.data(), std::int32_t(out.size()), nullptr, 0);
    }
    const double listSeconds =
        std::chrono::duration<double>(Clock::now() - listStart).count() / rounds;
    std::printf("listing 1,000 chunk files: %.3f s per listing (target: under 0.5 s), %zu bytes of "
                "JSON\n",
                listSeconds, std::string(out.data()).size());
    // Leaves nothing behind. Errors go to ec, as at the start.
    fs::remove_all(root, ec);
    return 0;
}
