/*
 * Checks readWavLayout against finished, unfinished and malformed WAV files, and exportM4A end to
 * end: mixing levels, the requested time range, channel counts from 1 to 32, and the status and
 * empty destination after each failure. Inputs come from fixture writers in temporary folders;
 * request turns seconds into the ticks an ExportRequest carries.
 */
#include "audio_fixtures.hpp"

#include <mirvo/audio_export.hpp>

namespace mirvo::audio {
namespace {

using mirvo::testing::expectChunk;
using mirvo::testing::kAacFrameSeconds;
using mirvo::testing::SampleKind;
using mirvo::testing::TempFolder;
using mirvo::testing::wavHeader;
using mirvo::testing::writeBytes;
using mirvo::testing::writeToneWav;

ExportRequest request(std::vector<std::filesystem::path> inputs, std::filesystem::path out,
                      double start, double duration) {
    ExportRequest r;
    r.inputs = std::move(inputs);
    r.destination = std::move(out);
    r.startTicks = ticksFromSeconds(start);
    r.durationTicks = ticksFromSeconds(duration);
    return r;
}

TEST(WavLayout, ReadsFramesFromTheHeaderOrFromTheDataActuallyPresent) {
    TempFolder dir;
    const std::string samples(4800 * 2, '\x01'); // 0.1 s of 48 kHz mono s16
    struct Case {
        const char* what;
        std::string bytes;
        std::optional<std::int64_t> frames;
    };
    // In the LIST case 4800 bytes are declared and a 4-byte LIST chunk at 44 + 4800 ends exactly
    // at the file's end, so 2400 frames count; after a late update the bytes there are sample
    // bytes, no chunk ID, so all 4800 count. A half frame at the end is dropped, and a 30-byte
    // header ends inside its fmt chunk.
    const Case cases[] = {
        {"complete", wavHeader(48000, 1, 16, false, 9600, 9636) + samples, 4800},
        {"header never completed", wavHeader(48000, 1, 16, false, 0, 0) + samples, 4800},
        {"size larger than the file", wavHeader(48000, 1, 16, false, 96000, 96036) + samples, 4800},
        {"data written after the last header update",
         wavHeader(48000, 1, 16, false, 4800, 4836) + samples, 4800},
        {"a chunk after the data stays outside",
         wavHeader(48000, 1, 16, false, 4800, 4836) + samples.substr(0, 4800) + "LIST" +
             std::string("\x04\0\0\0abcd", 8),
         2400},
        {"last frame cut in half", wavHeader(48000, 1, 16, false, 0, 0) + samples + "\x01", 4800},
        {"header cut short", wavHeader(48000, 1, 16, false, 0, 0).substr(0, 30), std::nullopt},
        {"zero-length file", "", std::nullopt},
        {"not audio", std::string("hello, this is text and no WAV file at all"), std::nullopt},
        {"another codec (A-law)",
         [] {
             std::string h = wavHeader(8000, 1, 8, false, 0, 0);
             // Overwrites the format tag at byte 20 with a codec other than PCM or float, so the
             // layout is refused.
             h[20] = 6;
             return h + std::string(800, 'x');
         }(),
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto path = dir / "in.wav";
        writeBytes(path, c.bytes);
        const auto layout = readWavLayout(path);
        ASSERT_EQ(layout.has_value(), c.frames.has_value()) << c.what;
        if (layout) {
            EXPECT_EQ(layout->frames, *c.frames) << c.what;
            // Each accepted case has its samples start right after the fixture's 44-byte header.
            EXPECT_EQ(layout->dataOffset, 44) << c.what;
        }
    }
    // A missing file fails at file_size.
    EXPECT_FALSE(readWavLayout(dir / "missing.wav"));
}

TEST(WavLayout, ReadsLibsndfileFloatFilesWithTheirExtraChunks) {
    TempFolder dir;
    // 0.5 s at 44100 Hz is 22050 frames; the extra chunks before data must be stepped over.
    writeToneWav(dir / "mic.wav", 0.5, 44100, 1, SampleKind::float32);
    const auto layout = readWavLayout(dir / "mic.wav");
    ASSERT_TRUE(layout);
    EXPECT_TRUE(layout->isFloat);
    EXPECT_EQ(layout->sampleRate, 44100);
    EXPECT_EQ(layout->frames, 22050);
    EXPECT_DOUBLE_EQ(*containerDurationSeconds(dir / "mic.wav"), 0.5);
}

// Mono at full level in both channels plus stereo: the sum, not an average or a -3 dB spread.
TEST(ExportM4A, MixesInputsFromTimeZeroAtUnityIntoStereoAac) {
    TempFolder dir;
    // Both inputs carry the same 440 Hz tone at 0.3, so each side peaks near 0.6: the mono input
    // reaches both sides at full level.
    writeToneWav(dir / "mic.wav", 1.0, 48000, 1, SampleKind::float32, 440, 0.3);
    writeToneWav(dir / "system.wav", 2.0, 48000, 2, SampleKind::s16, 440, 0.3);
    const auto out = dir / "out.m4a";
    const ExportResult result =
        exportM4A(request({dir / "mic.wav", dir / "system.wav"}, out, 0, 2));
    ASSERT_TRUE(result.ok()) << result.text;
    expectChunk(out, 2.0);
    const auto peaks = mirvo::testing::decodedPeaks(out, 0.2);
    ASSERT_EQ(peaks.size(), 2u);
    for (float peak : peaks) {
        EXPECT_NEAR(peak, 0.6, 0.06); // in-phase tones of 0.3 each
    }
    const auto seconds = containerDurationSeconds(out);
    ASSERT_TRUE(seconds);
    // AAC works in whole frames, so the container's length may differ by up to one frame.
    EXPECT_NEAR(*seconds, 2.0, kAacFrameSeconds);
}

TEST(ExportM4A, ExportsTheRequestedRangeAndPadsPastTheInputsEnd) {
    TempFolder dir;
    writeToneWav(dir / "in.wav", 3.0, 16000, 1, SampleKind::s16);
    const auto out = dir / "out.m4a";
    // 1.5 s to 2.5 s lies inside the 3 s input; 2.5 s to 3.5 s runs 0.5 s past its end and must
    // still give a full 1.0 s chunk.
    ASSERT_TRUE(exportM4A(request({dir / "in.wav"}, out, 1.5, 1.0)).ok());
    expectChunk(out, 1.0);
    ASSERT_TRUE(exportM4A(request({dir / "in.wav"}, out, 2.5, 1.0)).ok());
    expectChunk(out, 1.0);
}

TEST(ExportM4A, MicrophonesOfAnyChannelCountMixDownAtTheirOwnLevel) {
    TempFolder dir;
    for (const int channels : {1, 2, 6, 10, 32}) {
        SCOPED_TRACE(channels);
        const auto in = dir / ("mic-" + std::to_string(channels) + ".wav");
        writeToneWav(in, 1.0, 48000, channels, SampleKind::float32, 440, 0.3);
        for (const int outChannels : {2, 1}) {
            const auto out = dir / "out.m4a";
            auto r = request({in}, out, 0, 1.0);
            // 48 kbit/s per output channel.
            r.encoder = EncoderSettings{outChannels, 48000 * outChannels};
            const ExportResult result = exportM4A(r);
            ASSERT_TRUE(result.ok()) << result.text;
            expectChunk(out, 1.0, outChannels);
            // The same tone on every channel. Mono at 48 kbit/s (the converter's setting) comes
            // out of the AAC encoder with overshoots.
            for (float peak : mirvo::testing::decodedPeaks(out, 0.2)) {
                // Each matrix row sums to 1, so the 0.3 tone stays at 0.3 in stereo: with 10
                // inputs each side takes its own channel plus channels 2 to 9 at 1/9 each.
                EXPECT_NEAR(peak, outChannels == 2 ? 0.3 : 0.4, outChannels == 2 ? 0.04 : 0.15);
            }
        }
    }
}

TEST(ExportM4A, MonoOptionForTheConverter) {
    TempFolder dir;
    writeToneWav(dir / "in.wav", 1.0, 48000, 2, SampleKind::s16);
    auto r = request({dir / "in.wav"}, dir / "out.m4a", 0, 1.0);
    // One channel at 48 kbit/s from a stereo input.
    r.encoder = EncoderSettings{1, 48000};
    ASSERT_TRUE(exportM4A(r).ok());
    expectChunk(dir / "out.m4a", 1.0, 1);
}

TEST(ExportM4A, FailuresLeaveNothingAtTheDestination) {
    TempFolder dir;
    writeToneWav(dir / "in.wav", 2.0, 48000, 1, SampleKind::s16);
    writeBytes(dir / "text.wav", "no audio here");
    const auto out = dir / "out.m4a";

    auto timed = request({dir / "in.wav"}, out, 0, 2);
    // A zero limit must end in timedOut, with nothing left at the destination.
    timed.timeLimit = std::chrono::seconds(0);
    EXPECT_EQ(exportM4A(timed).status, ExportStatus::timedOut);
    EXPECT_FALSE(std::filesystem::exists(out));

    std::stop_source stop;
    auto abandoned = request({dir / "in.wav"}, out, 0, 2);
    abandoned.stop = stop.get_token();
    // The stop is requested before the call, so the export must report abandoned without leaving a
    // file.
    stop.request_stop();
    EXPECT_EQ(exportM4A(abandoned).status, ExportStatus::abandoned);
    EXPECT_FALSE(std::filesystem::exists(out));

    const ExportResult notAudio = exportM4A(request({dir / "text.wav"}, out, 0, 2));
    EXPECT_EQ(notAudio.status, ExportStatus::notStarted);
    EXPECT_FALSE(std::filesystem::exists(out));

    // A destination folder that does not exist fails before anything is written, carrying ENOENT.
    const ExportResult noFolder =
        exportM4A(request({dir / "in.wav"}, dir / "none" / "o.m4a", 0, 1));
    EXPECT_EQ(noFolder.status, ExportStatus::notStarted);
    EXPECT_EQ(noFolder.errnoValue, ENOENT);
}

TEST(ContainerDuration, UnreadableFilesHaveNone) {
    TempFolder dir;
    // An empty file and 4096 bytes of no container both give no duration, as do a missing path and
    // a folder.
    writeBytes(dir / "chunk-000.m4a", "");
    writeBytes(dir / "chunk-001.m4a", std::string(4096, 'z'));
    EXPECT_FALSE(containerDurationSeconds(dir / "chunk-000.m4a"));
    EXPECT_FALSE(containerDurationSeconds(dir / "chunk-001.m4a"));
    EXPECT_FALSE(containerDurationSeconds(dir / "missing.m4a"));
    EXPECT_FALSE(containerDurationSeconds(dir.path()));
}

} // namespace
} // namespace mirvo::audio
