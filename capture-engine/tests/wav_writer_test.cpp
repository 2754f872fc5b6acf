// The WAV writer gathers frames in memory: while it is open the file reads back whole up to its
// last span; once closed, every frame reads back in order.
#include "audio_test_support.hpp"
#include "private_mounts.hpp"
#include "wav_writer.hpp"

#include <cerrno>
#include <gtest/gtest.h>
#include <sys/stat.h>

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

// A disk that is full for a moment loses the frames of that moment, as silence in their place,
// and the file takes audio again once there is space.
TEST(WavWriter, AfterAFullDiskWritingGoesOnWithTheLostSpanAsSilence) {
    const auto folder = test::freshFolder("wav-full");
    test::PrivateMount small;
    MIRVO_MOUNT_OR_SKIP(small.tmpfs(folder, 1 << 20));
    const SampleFormat format{48000, 2, SampleType::int16};
    const std::size_t second = format.sampleRate;
    auto opened = WavWriter::open(folder / "mic.wav", format);
    ASSERT_TRUE(opened.ok());
    auto& writer = *opened.value();
    auto writeSeconds = [&](int seconds, short value) {
        const std::vector<short> frames(2 * 480, value);
        bool all = true;
        for (std::size_t done = 0; done < seconds * second; done += 480) {
            all = writer.write(frames.data(), 480) && all;
        }
        return all;
    };
    EXPECT_TRUE(writeSeconds(1, 1000));
    {
        // Fill the disk.
        std::ofstream filler(folder / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), block.size())) {
        }
    }
    EXPECT_FALSE(writeSeconds(2, 2000));
    std::filesystem::remove(folder / "filler");
    EXPECT_TRUE(writeSeconds(1, 3000));
    EXPECT_TRUE(writer.flush());
    const auto open = test::readWav(folder / "mic.wav"); // the header is valid while it is open
    ASSERT_TRUE(open.readable);
    EXPECT_EQ(open.mono.size(), 4 * second);
    opened.value().reset();

    const auto wav = test::readWav(folder / "mic.wav");
    ASSERT_TRUE(wav.readable);
    ASSERT_EQ(wav.mono.size(), 4 * second); // the lost span keeps its length
    auto at = [&](double seconds) {
        return static_cast<int>(std::lround(wav.mono[std::size_t(seconds * second)] * 32768));
    };
    EXPECT_EQ(at(0.5), 1000);
    EXPECT_EQ(at(2.9), 0);
    EXPECT_EQ(at(3.5), 3000);
    EXPECT_EQ(at(3.99), 3000);
}

TEST(WavWriter, TheFileIsTheOwnersAloneWhateverTheUmask) {
    namespace fs = std::filesystem;
    const auto folder = test::freshFolder("wav-writer-mode");
    const auto existing = folder / "old.wav";
    std::ofstream(existing) << "x";
    fs::permissions(existing, fs::perms::all);
    const mode_t oldMask = ::umask(022);
    const SampleFormat format{48000, 1, SampleType::float32};
    auto fresh = WavWriter::open(folder / "new.wav", format);
    auto reused = WavWriter::open(existing, format);
    ::umask(oldMask);
    ASSERT_TRUE(fresh.ok());
    ASSERT_TRUE(reused.ok());
    const auto ownerReadWrite = fs::perms::owner_read | fs::perms::owner_write;
    EXPECT_EQ(fs::status(folder / "new.wav").permissions(), ownerReadWrite);
    EXPECT_EQ(fs::status(existing).permissions(), ownerReadWrite);
}

TEST(WavWriter, AFolderThatCannotBeWrittenFailsToOpen) {
    const auto opened =
        WavWriter::open("/proc/no-such-folder/x.wav", SampleFormat{48000, 1, SampleType::float32});
    ASSERT_FALSE(opened.ok());
    // The writer creates the file itself, so the system's error is the one reported.
    EXPECT_EQ(opened.error().domain, "NSPOSIXErrorDomain");
    EXPECT_EQ(opened.error().code, ENOENT);
}

} // namespace
} // namespace mirvo
