// The recording commands over the real capture engine and the bundle's converter, inside the
// test services (audio server).
#include "chunk_upload.hpp"
#include "command_dispatch.hpp"
#include "keychain_test_keyring.hpp"
#include "local_audio.hpp"
#include "temp_folder.hpp"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mirvo::plugin {
namespace {

using nlohmann::json;

// Runs every task and every blocking work at once on the calling thread: the capture engine
// then finds its main thread without a running loop.
class InlineRunner final : public CommandRunner {
public:
    void spawn_task(std::function<void()> task) override { task(); }
    // Hands the work's answer straight to the responder, so a command's reply already exists when
    // capture_invoke_handler returns.
    void spawn_blocking(std::function<Answer()> work, Responder done) override { done(work()); }
};

// Each test gets a fresh temporary folder as the app data dir; the real engine keeps its
// recordings in that folder's listens subfolder.
class EngineCommands : public ::testing::Test {
protected:
    // Sends one command through the plugin's dispatcher with the real engine table, a process
    // launcher, curl and the bundled converter. With InlineRunner the responder has already run by
    // the time the handler returns. If it has not run, both expectations fail and a "no answer"
    // error is returned, so the caller still has an Answer to inspect.
    Answer call(const std::string& name, const json& args = json::object()) {
        CommandEnvironment env;
        env.app_data_dir = [this] {
            return Result<std::filesystem::path>(temp_.path());
        };
        env.engine = &capture_engine_calls();
        env.launcher = std::make_shared<SpawnLauncher>();
        env.curl = kCurlPath;
        env.converter = bundled_converter_path().native();
        std::optional<Answer> answer;
        const auto runner = std::make_shared<InlineRunner>();
        const bool handled = capture_invoke_handler(PageCall{name, args, std::move(env),
                                                             [&answer](Answer a) {
                                                                 answer = std::move(a);
                                                             }},
                                                    runner);
        EXPECT_TRUE(handled) << name;
        EXPECT_TRUE(answer.has_value()) << name;
        return answer ? std::move(*answer) : Answer(fail("no answer"));
    }
    std::filesystem::path listens() const { return temp_.path() / "listens"; }

    testing::TempFolder temp_;
};

TEST_F(EngineCommands, IdleStatusStopAndListsAnswerTheEnginesRecords) {
    // Unknown keys are ignored, and while idle the engine reports zero seconds and an empty
    // localRef.
    const Answer status = call("listen_status", {{"ignored", true}});
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status.value(), R"({"listening":false,"elapsedSeconds":0,"localRef":""})");

    // Stopping with nothing recorded is not an error: it answers an empty result carrying the
    // default mirvo.wav name and a size of zero.
    const Answer stopped = call("stop_listen");
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(
        stopped.value(),
        R"({"localRef":"","durationSeconds":0,"filename":"mirvo.wav","contentType":"audio/wav","byteSize":0})");

    // For an unknown ref, list answers an empty array and discard answers null rather than
    // failing.
    EXPECT_EQ(call("list_local_chunks", {{"localRef", "none-yet"}}).value(), "[]");
    EXPECT_EQ(call("discard_local", {{"localRef", "none-yet"}}).value(), "null");
    EXPECT_EQ(call("rotate_listen_chunk").value(), R"({"index":null,"ready":false})");
    // A ref containing a parent step is refused with the same text the other commands use.
    EXPECT_EQ(call("discard_local", {{"localRef", "a/../b"}}).error(), "Invalid localRef.");
}

TEST_F(EngineCommands, ARecordingStartsIsReportedAndStops) {
    // The spaces around the ref are trimmed, so the recording is stored and reported as take-1.
    const Answer started = call("start_listen", {{"localRef", "  take-1 "}});
    ASSERT_TRUE(started) << started.error();
    const json status = json::parse(call("listen_status").value());
    EXPECT_EQ(status["listening"], true);
    EXPECT_EQ(status["localRef"], "take-1");
    // A second start while recording is refused, even without a ref.
    EXPECT_EQ(call("start_listen").error(), "Already listening.");

    const Answer stopped = call("stop_listen");
    ASSERT_TRUE(stopped) << stopped.error();
    const json result = json::parse(stopped.value());
    EXPECT_EQ(result["localRef"], "take-1");
    // Stopping leaves the microphone track in the recording's own folder.
    EXPECT_TRUE(std::filesystem::exists(listens() / "take-1" / "mic.wav"));

    // Discard removes the whole folder, not only its files.
    EXPECT_EQ(call("discard_local", {{"localRef", "take-1"}}).value(), "null");
    EXPECT_FALSE(std::filesystem::exists(listens() / "take-1"));
}

TEST_F(EngineCommands, SessionCommandsStoreLoadAndClearBothCopies) {
    // A keyring of this test process alone, so no other test's session is met.
    const velomar_test::PrivateKeyring keyring;
    // The session must be an array; an object is refused with an error naming both the argument
    // and the command.
    const Answer refused = call("store_session", {{"session", {{"token", "vm_x"}}}});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("`session`"), std::string::npos) << refused.error();
    EXPECT_NE(refused.error().find("store_session"), std::string::npos) << refused.error();

    // The four items become token, name, org and locale, in that order, and the empty org is kept
    // as an empty string rather than dropped.
    const Answer stored =
        call("store_session", {{"session", json::array({"vm_token/1", "Ada", "", "en"})}});
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored.value(), "null");
    const std::string written = R"({"token":"vm_token/1","name":"Ada","org":"","locale":"en"})";
    EXPECT_EQ(testing::read_file(temp_.path() / "companion-session.json"), written);

    // Extra keys given to load_session are ignored.
    const Answer loaded = call("load_session", {{"extra", 1}});
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(json::parse(loaded.value()), json::parse(written));

    // The Keychain is the master copy: it alone still answers once the file is gone.
    std::filesystem::remove(temp_.path() / "companion-session.json");
    EXPECT_EQ(json::parse(call("load_session").value()), json::parse(written));

    // Clearing removes both the file and the keyring copy, so a later load answers null.
    EXPECT_EQ(call("clear_session").value(), "null");
    EXPECT_FALSE(std::filesystem::exists(temp_.path() / "companion-session.json"));
    EXPECT_EQ(call("load_session").value(), "null");
}

// A mono 16-bit WAV of a 440 Hz tone.
std::string tone_wav(int seconds) {
    // Three seconds at 48000 Hz is 144000 frames, or 288000 bytes of samples. The peak of 8000 is
    // about a quarter of the 16-bit range.
    const int rate = 48000;
    const std::uint32_t frames = static_cast<std::uint32_t>(rate * seconds);
    std::string data;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const auto sample = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate));
        data.append(reinterpret_cast<const char*>(&sample), 2);
    }
    auto u32 = [](std::uint32_t v) {
        return std::string(reinterpret_cast<const char*>(&v), 4);
    };
    auto u16 = [](std::uint16_t v) {
        return std::string(reinterpret_cast<const char*>(&v), 2);
    };
    // The RIFF size counts everything after its own field: "WAVE" (4), the fmt header and body (8
    // + 16) and the data header (8) make 36, plus the samples. The fmt body is PCM (1), one
    // channel, the rate, rate*2 bytes per second, 2-byte frames and 16 bits.
    return "RIFF" + u32(36 + static_cast<std::uint32_t>(data.size())) + "WAVEfmt " + u32(16) +
           u16(1) + u16(1) + u32(rate) + u32(rate * 2) + u16(2) + u16(16) + "data" +
           u32(static_cast<std::uint32_t>(data.size())) + data;
}

TEST(BundledConverter, TurnsAWavIntoAacInM4aForReadLocalAudio) {
#ifndef MIRVO_AUDIO_CONVERT
    // Runs only in builds that define the converter's path.
    GTEST_SKIP() << "the converter is not built";
#else
    testing::TempFolder temp;
    const auto folder = temp.path() / "listens" / "rec";
    testing::write_file(folder / "mic.wav", tone_wav(3));
    SpawnLauncher launcher;
    const auto audio =
        read_audio_blocking(temp.path() / "listens", "rec", MIRVO_AUDIO_CONVERT, launcher);
    ASSERT_TRUE(audio) << audio.error();
    EXPECT_EQ(audio->filename, "send.m4a");
    EXPECT_EQ(audio->content_type, "audio/mp4");
    const std::string m4a = testing::read_file(folder / "send.m4a");
    ASSERT_GT(m4a.size(), 1000u);
    // An MP4 file opens with a box whose 4-byte size precedes its type, so "ftyp" sits at offset
    // 4; "mp4a" marks the AAC track.
    EXPECT_EQ(m4a.substr(4, 4), "ftyp");
    EXPECT_NE(m4a.find("mp4a"), std::string::npos);
    // 288000 is the raw sample size of the three seconds, so the output must be smaller than a
    // quarter of it.
    EXPECT_LT(m4a.size(), 288000u / 4) << "3 s of 48 kbit/s AAC is about 18 kB";
    EXPECT_EQ(audio->byte_size, m4a.size());
    EXPECT_EQ(audio->audio_base64, encode_base64(m4a));

    // Not a WAV: the converter fails and the small source itself is answered.
    const auto broken = temp.path() / "listens" / "broken";
    // The converter fails on this text, so the 14 bytes are answered as the WAV they claim to be,
    // and no send.m4a is left behind.
    testing::write_file(broken / "mic.wav", "not a wav file");
    const auto fallback =
        read_audio_blocking(temp.path() / "listens", "broken", MIRVO_AUDIO_CONVERT, launcher);
    ASSERT_TRUE(fallback) << fallback.error();
    EXPECT_EQ(fallback->filename, "mic.wav");
    EXPECT_EQ(fallback->content_type, "audio/wav");
    EXPECT_FALSE(std::filesystem::exists(broken / "send.m4a"));
#endif
}

} // namespace
} // namespace mirvo::plugin
