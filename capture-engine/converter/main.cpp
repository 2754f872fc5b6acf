// The bundle's audio converter: one WAV file to AAC in M4A, with the command line
//   mirvo-audio-convert -f m4af -d aac -b <bits per second> -c <channels> <source> <output>
// Exit status 0 only when the output was written completely.
#include "convert_args.hpp"

#include <chrono>
#include <cstdio>
#include <mirvo/audio_export.hpp>
#include <string>
#include <vector>

namespace {

int refuse(const std::string& reason) {
    std::fprintf(stderr, "mirvo-audio-convert: %s\n", reason.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto parsed = mirvo::converter::parseConvertArgs(args);
    if (!parsed.request) {
        return refuse(parsed.error);
    }
    const mirvo::converter::ConvertRequest& request = *parsed.request;
    const auto layout = mirvo::audio::readWavLayout(request.source);
    if (!layout) {
        return refuse("the source is not a readable WAV file");
    }
    mirvo::audio::ExportRequest job;
    job.inputs = {request.source};
    job.destination = request.output;
    job.startTicks = 0;
    job.durationTicks = mirvo::audio::ticksFromSeconds(layout->seconds());
    job.encoder.channels = request.channels;
    job.encoder.bitRate = request.bitRate;
    // The caller waits for the conversion without a time-out; a long recording may take a while.
    job.timeLimit = std::chrono::hours(24);
    const mirvo::audio::ExportResult result = mirvo::audio::exportM4A(job);
    if (!result.ok()) {
        return refuse(result.text.empty() ? std::string("the conversion failed") : result.text);
    }
    return 0;
}
