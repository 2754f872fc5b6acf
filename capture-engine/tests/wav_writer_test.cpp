// The WAV writer gathers frames in memory: while it is open the file reads back whole up to the
// last quarter of a second; once closed, every frame reads back in order.
#include "audio_test_support.hpp"
#include "wav_writer.hpp"

#include <gtest/gtest.h>

namespace mirvo {
namespace {

TEST(WavWriter, TheOpenFileLagsAtMostOneSpanAndTheClosedOneHoldsEveryFrame) {
    const auto path = test::freshFolder("wav-writer") / "ramp.wav";
    const SampleFormat format{48000, 2, SampleType::int16};
    const std::size_t span = format.sampleRate * kWavFlushSpan.count() / 1000;
    std::vector<short> expected;
    {
        auto opened = WavWriter::open(path, format);
        ASSERT_TRUE(opened.ok());
        auto& writer = *opened.value();
        // 10 ms buffers of a ramp, then silence longer than a span, then the ramp again.
        auto writeRamp = [&](int buffers) {
            for (int b = 0; b < buffers; ++b) {
                std::vector<short> frames;
                for (int i = 0; i < 480; ++i) {
                    const auto value = static_cast<short>((expected.size() / 2) % 30000 + 1);
                    frames.insert(frames.end(), {value, static_cast<short>(-value)});
                    expected.insert(expected.end(), {value, static_cast<short>(-value)});
                }
                ASSERT_TRUE(writer.write(frames.data(), 480));
            }
        };
        writeRamp(70);
        ASSERT_TRUE(writer.writeSilence(span + 1000));
        expected.resize(expected.size() + 2 * (span + 1000), 0);
        writeRamp(45);
        const auto partial = test::readWav(path);
        ASSERT_TRUE(partial.readable);
        const std::size_t total = expected.size() / 2;
        EXPECT_LE(partial.mono.size(), total);
        EXPECT_GT(partial.mono.size() + span, total);
    }
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    std::vector<short> read(expected.size());
    EXPECT_EQ(sf_readf_short(file, read.data(), info.frames),
              static_cast<sf_count_t>(expected.size() / 2));
    sf_close(file);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.channels, 2);
    EXPECT_TRUE(read == expected);
}

TEST(WavWriter, AFolderThatCannotBeWrittenFailsToOpen) {
    const auto opened =
        WavWriter::open("/proc/no-such-folder/x.wav", SampleFormat{48000, 1, SampleType::float32});
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().domain, "libsndfile");
}

} // namespace
} // namespace mirvo
