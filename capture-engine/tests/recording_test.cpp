// The recording functions against the real test audio server.
#include "audio_test_support.hpp"
#include "listen_session.hpp"
#include "mirvo_capture.h"
#include "pending_rotation.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <random>

namespace mirvo {
namespace {

using namespace std::chrono_literals;
using test::eventually;

[[maybe_unused]] nlohmann::json statusNow() {
    char out[8192] = {};
    EXPECT_EQ(mirvo_listen_status(out, sizeof out), 0);
    return nlohmann::json::parse(out);
}

std::string stopNow(nlohmann::json* record = nullptr) {
    char out[8192] = {};
    char err[1024] = {};
    EXPECT_EQ(mirvo_stop_listen(out, sizeof out, err, sizeof err), 0) << err;
    if (record != nullptr) {
        *record = nlohmann::json::parse(out);
    }
    return out;
}

int startNow(const std::filesystem::path& root, const char* reference, std::string* error = nullptr) {
    char err[1024] = {};
    const int result = mirvo_start_listen(root.c_str(), reference, err, sizeof err);
    if (error != nullptr) {
        *error = err;
    }
    return result;
}

bool systemAudioRuns(const std::filesystem::path& folder) {
    std::error_code ignored;
    return std::filesystem::file_size(folder / "system.wav", ignored) > 4096 && !ignored;
}

TEST(Recording, EachFileHoldsItsOwnToneAndThePairIsAligned) {
    const auto root = test::freshFolder("tones");
    ASSERT_EQ(startNow(root, "tones"), 0);
    const auto folder = root / "tones";
    ASSERT_TRUE(eventually([&] { return systemAudioRuns(folder); })) << "system audio never started";
    test::playTonesTogether({{"micsink", 1000.0, 1}, {"speakers", 440.0, 2}}, 500ms, 2000ms);
    nlohmann::json result;
    const std::string text = stopNow(&result);

    EXPECT_EQ(result["localRef"], "tones");
    EXPECT_GE(result["durationSeconds"].get<int>(), 2);
    EXPECT_EQ(result["filename"], "mirvo.wav");
    EXPECT_EQ(result["contentType"], "audio/wav");
    EXPECT_NE(text.find(R"("audio\/wav")"), std::string::npos) << text;
    EXPECT_EQ(result["byteSize"].get<std::int64_t>(), folderByteSize(folder));

    const auto mic = test::readWav(folder / "mic.wav");
    const auto system = test::readWav(folder / "system.wav");
    ASSERT_TRUE(mic.readable && system.readable);
    EXPECT_EQ(system.sampleRate, 48000);
    EXPECT_EQ(system.channels, 2);
    const long micOnset = test::firstLoudSample(mic.mono);
    const long systemOnset = test::firstLoudSample(system.mono);
    ASSERT_GE(micOnset, 0);
    ASSERT_GE(systemOnset, 0);
    const double micAt = static_cast<double>(micOnset) / mic.sampleRate;
    const double systemAt = static_cast<double>(systemOnset) / system.sampleRate;
    EXPECT_NEAR(micAt, systemAt, 0.020) << "mic tone at " << micAt << " s, system tone at " << systemAt << " s";

    const long micFrom = micOnset + mic.sampleRate / 5;
    const long systemFrom = systemOnset + system.sampleRate / 5;
    EXPECT_NEAR(test::zeroCrossingFrequency(mic.mono, mic.sampleRate, micFrom, micFrom + mic.sampleRate), 1000.0,
                15.0);
    EXPECT_NEAR(test::zeroCrossingFrequency(system.mono, system.sampleRate, systemFrom, systemFrom + system.sampleRate),
                440.0, 10.0);
}

} // namespace
} // namespace mirvo
