/*
 * Tests how a recording's audio is chosen, converted and packed into one answer.
 * read_audio_blocking looks in listens/<ref> and prefers mirvo.wav, otherwise the largest audio
 * file. It converts WAV sources through an external converter into send.m4a, which is reused while
 * non-empty, and falls back to the source when conversion fails and the source still fits. The
 * bytes come back as base64 with a name and MIME type. The converters here are small shell
 * scripts, and a recording launcher notes each process started so the tests can count conversions
 * and inspect their arguments.
 */
#include "local_audio.hpp"
#include "recording_launcher.hpp"
#include "temp_folder.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace mirvo::plugin {
namespace {

TEST(EncodeBase64, Rfc4648Vectors) {
    // Covers both padding lengths (one and two '='), full groups, and a last case whose bytes map
    // to '+' and '/' and include a zero byte.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xFB\xFF\x00", 3), "+/8A"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(encode_base64(bytes), text);
    }
}

TEST(AudioMimeType, ByExtensionInAnyCase) {
    // The type comes from the extension of the last path component, compared without regard to
    // case. A name that is only a dot and an extension, a name without a dot, an unmapped
    // extension and a non-UTF-8 extension all give application/octet-stream.
    const std::pair<const char*, const char*> cases[] = {
        {"a.wav", "audio/wav"},
        {"A.WAVE", "audio/wav"},
        {"x.mp3", "audio/mpeg"},
        {"send.m4a", "audio/mp4"},
        {"v.MP4", "audio/mp4"},
        {"o.ogg", "audio/ogg"},
        {"w.webm", "audio/webm"},
        {"n.flac", "application/octet-stream"},
        {"noext", "application/octet-stream"},
        {".wav", "application/octet-stream"},
        {"dir.wav/file", "application/octet-stream"},
        {"a.b.wav", "audio/wav"},
        {"a.\xFF", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) {
        EXPECT_EQ(audio_mime_type(name), type) << name;
    }
}

// The largest file that fits one answer, and one byte more.
constexpr std::uintmax_t kLargestInline = 27'524'733;

class LocalAudioRead : public ::testing::Test {
protected:
    void SetUp() override {
        listens_ = temp_.path() / "listens";
        folder_ = listens_ / "rec";
        std::filesystem::create_directories(folder_);
        // Writes "AAC(" + the source's bytes + ")" to the output, like a real conversion would
        // write a new file.
        converter_ = script("convert",
                            "out=\"${10}\"; { printf 'AAC('; cat \"$9\"; printf ')'; } > \"$out\"");
        // Neither script writes any output: failing exits with status 3, and silent exits 0.
        failing_ = script("failing", "exit 3");
        silent_ = script("silent", "exit 0");
    }
    // Writes an executable /bin/sh script under the temp folder and returns its path. The
    // converter's arguments reach it as $1 to $10, with the source in $9 and the output in $10.
    std::string script(const std::string& name, const std::string& body) {
        const auto path = temp_.path() / name;
        testing::write_file(path, "#!/bin/sh\n" + body + "\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.native();
    }
    Result<LocalAudio> read(const std::string& converter, const std::string& ref = "rec") {
        return read_audio_blocking(listens_, ref, converter, launcher_);
    }

    testing::TempFolder temp_;
    std::filesystem::path listens_;
    std::filesystem::path folder_;
    std::string converter_;
    std::string failing_;
    std::string silent_;
    testing::RecordingLauncher launcher_;
};

TEST_F(LocalAudioRead, MirvoWavWinsAndIsConvertedWithTheTenArguments) {
    // mirvo.wav is taken even though mic.wav is larger.
    testing::write_file(folder_ / "mirvo.wav", "small");
    testing::write_file(folder_ / "mic.wav", std::string(100, 'm'));
    const auto audio = read(converter_);
    ASSERT_TRUE(audio) << audio.error();
    EXPECT_EQ(audio->filename, "send.m4a");
    EXPECT_EQ(audio->content_type, "audio/mp4");
    EXPECT_EQ(audio->audio_base64, encode_base64("AAC(small)"));
    // 10 is the length of "AAC(small)", the converted file, not of the 5-byte source.
    EXPECT_EQ(audio->byte_size, 10u);
    EXPECT_EQ(testing::read_file(folder_ / "send.m4a"), "AAC(small)");

    const auto starts = launcher_.starts();
    ASSERT_EQ(starts.size(), 1u);
    ASSERT_EQ(starts[0].arguments.size(), 10u);
    const std::vector<std::string> fixed(starts[0].arguments.begin(),
                                         starts[0].arguments.begin() + 8);
    EXPECT_EQ(fixed,
              (std::vector<std::string>{"-f", "m4af", "-d", "aac", "-b", "48000", "-c", "1"}));
    EXPECT_EQ(starts[0].arguments[8], (folder_ / "mirvo.wav").native());
    // Written in a private scratch folder of the recording and moved into place.
    EXPECT_EQ(std::filesystem::path(starts[0].arguments[9]).filename(), "send.m4a");
    EXPECT_EQ(std::filesystem::path(starts[0].arguments[9]).parent_path().parent_path(), folder_);
    // No scratch entry whose name starts with ".send-" may be left in the folder.
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
        EXPECT_NE(entry.path().filename().native().rfind(".send-", 0), 0u) << entry.path();
    }

    // A non-empty send.m4a is reused without converting again, even when the WAV changed.
    testing::write_file(folder_ / "mirvo.wav", "changed");
    const auto again = read(converter_);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->audio_base64, encode_base64("AAC(small)"));
    // The count is still one start, so no second conversion took place.
    EXPECT_EQ(launcher_.starts().size(), 1u);
}

TEST_F(LocalAudioRead, WithoutMirvoWavTheLargestAudioEntryIsChosen) {
    testing::write_file(folder_ / "mic.wav", std::string(30, 'm'));
    testing::write_file(folder_ / "system.wav", std::string(40, 's'));
    // notes.txt is the largest file but has no audio extension, so it is never a candidate;
    // system.wav (40 bytes) beats mic.wav (30).
    testing::write_file(folder_ / "notes.txt", std::string(500, 't'));
    const auto audio = read(converter_);
    ASSERT_TRUE(audio) << audio.error();
    EXPECT_EQ(audio->audio_base64, encode_base64("AAC(" + std::string(40, 's') + ")"));

    // A chunk larger than both is answered unchanged; send.m4a itself never counts.
    std::filesystem::remove(folder_ / "send.m4a");
    testing::write_file(folder_ / "chunk-001.m4a", std::string(50, 'c'));
    // SEND.M4A is excluded like send.m4a despite its case and size. chunk-001.m4a, at 50 bytes, is
    // then the largest, and as an M4A it is sent unconverted, so the launcher count stays at one.
    testing::write_file(folder_ / "SEND.M4A", std::string(900, 'x'));
    const auto chunk = read(converter_);
    ASSERT_TRUE(chunk) << chunk.error();
    EXPECT_EQ(chunk->filename, "chunk-001.m4a");
    EXPECT_EQ(chunk->content_type, "audio/mp4");
    EXPECT_EQ(chunk->byte_size, 50u);
    EXPECT_EQ(launcher_.starts().size(), 1u);
}

TEST_F(LocalAudioRead, ACapitalWaveIsConvertedAndTiesKeepTheEntryListedFirst) {
    // A .WAVE name in capitals is still treated as WAV and converted.
    testing::write_file(folder_ / "TAKE.WAVE", "wave");
    const auto wave = read(converter_);
    ASSERT_TRUE(wave) << wave.error();
    EXPECT_EQ(wave->filename, "send.m4a");
    EXPECT_EQ(wave->content_type, "audio/mp4");

    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    testing::write_file(folder_ / "a.mp3", "same");
    testing::write_file(folder_ / "b.ogg", "size");
    testing::write_file(folder_ / "c.webm", "four");
    // All three files are four bytes, so none is larger; the winner is whichever readdir lists
    // first, found here by the same kind of directory walk.
    std::string first;
    {
        DIR* dir = ::opendir(folder_.c_str());
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') {
                first = entry->d_name;
                break;
            }
        }
        ::closedir(dir);
    }
    const auto tie = read(converter_);
    ASSERT_TRUE(tie);
    EXPECT_EQ(tie->filename, first);
}

TEST_F(LocalAudioRead, NoCandidateOrNoFolderFails) {
    // send.m4a in any case and a name that is only ".wav" are not candidates, so nothing is left
    // to send.
    testing::write_file(folder_ / "send.m4a", "x");
    testing::write_file(folder_ / "Send.M4a", "y");
    testing::write_file(folder_ / ".wav", "z");
    const auto none = read(converter_);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No local audio file.");

    const auto missing = read(converter_, "absent");
    ASSERT_FALSE(missing);
    // A missing folder answers the system's error text.
    EXPECT_EQ(missing.error(), "No such file or directory");

    // A parent step, a blank ref and a ref with a slash are all refused.
    for (const char* ref : {"..", " ", "a/b"}) {
        const auto refused = read(converter_, ref);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Invalid localRef.");
    }
    // An embedded NUL in the ref fails when it is turned into a path, and no converter was started
    // by any of these reads.
    const auto nul = read(converter_, std::string("rec\0x", 5));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().rfind("nul byte found in provided data at position: ", 0), 0u);
    EXPECT_TRUE(launcher_.starts().empty());
}

TEST_F(LocalAudioRead, AnEmptySendM4aIsRebuilt) {
    testing::write_file(folder_ / "mic.wav", "mic");
    // An empty send.m4a is not reused, so the WAV is converted again.
    testing::write_file(folder_ / "send.m4a", "");
    const auto audio = read(converter_);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->audio_base64, encode_base64("AAC(mic)"));
    EXPECT_EQ(launcher_.starts().size(), 1u);
}

TEST_F(LocalAudioRead, AFailedConversionFallsBackToAWavThatFits) {
    // The fallback is tried with a WAV of exactly the limit: 27,524,733 bytes is 9,174,911
    // three-byte groups, so its base64 is 36,699,644 characters with no padding.
    testing::write_sized_file(folder_ / "mic.wav", kLargestInline);
    const auto audio = read(failing_);
    ASSERT_TRUE(audio) << audio.error();
    EXPECT_EQ(audio->filename, "mic.wav");
    EXPECT_EQ(audio->content_type, "audio/wav");
    EXPECT_EQ(audio->byte_size, kLargestInline);
    EXPECT_EQ(audio->audio_base64.size(), 36'699'644u);
    EXPECT_FALSE(std::filesystem::exists(folder_ / "send.m4a"));

    testing::write_sized_file(folder_ / "mic.wav", kLargestInline + 1);
    // One byte over the limit, both a failing conversion and one that exits 0 without writing end
    // in the compression error.
    for (const std::string& converter : {failing_, silent_}) {
        const auto too_large = read(converter);
        ASSERT_FALSE(too_large);
        EXPECT_EQ(too_large.error(), "Could not compress the recording.");
    }
    // A converter that cannot be started answers the system's error text instead of falling back.
    const auto unstartable = read((temp_.path() / "no-converter").native());
    ASSERT_FALSE(unstartable);
    EXPECT_EQ(unstartable.error(), "No such file or directory");
}

TEST_F(LocalAudioRead, TheInlineLimitAndEmptyFiles) {
    // An MP3 is not converted, so the limit applies to it directly. Exactly the limit fits, and
    // one byte more gets a different error than the failed-conversion case.
    testing::write_sized_file(folder_ / "big.mp3", kLargestInline);
    const auto largest = read(converter_);
    ASSERT_TRUE(largest) << largest.error();
    EXPECT_EQ(largest->byte_size, kLargestInline);
    EXPECT_EQ(largest->content_type, "audio/mpeg");

    testing::write_sized_file(folder_ / "big.mp3", kLargestInline + 1);
    const auto too_large = read(converter_);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(), "Recording is too large to send.");

    std::filesystem::remove(folder_ / "big.mp3");
    // An empty file is still a candidate and gives empty base64.
    testing::write_file(folder_ / "empty.ogg", "");
    const auto empty = read(converter_);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->audio_base64, "");
    EXPECT_EQ(empty->byte_size, 0u);
    EXPECT_EQ(
        write_local_audio(empty.value()),
        R"({"audioBase64":"","filename":"empty.ogg","contentType":"audio/ogg","byteSize":0})");
}

TEST_F(LocalAudioRead, ANameThatIsNotUtf8IsAnsweredAsMirvoWav) {
    // The name holds a byte that is not UTF-8. The bytes are sent as they are, but under the name
    // mirvo.wav and the type audio/wav.
    testing::write_file(folder_ / "take-\xFF.mp3", "id3");
    const auto audio = read(converter_);
    ASSERT_TRUE(audio) << audio.error();
    EXPECT_EQ(audio->filename, "mirvo.wav");
    EXPECT_EQ(audio->content_type, "audio/wav");
    EXPECT_EQ(audio->audio_base64, encode_base64("id3"));
}

TEST_F(LocalAudioRead, TwoReadsOfOneRecordingNeverSeeAPartialSendM4a) {
    testing::write_file(folder_ / "mic.wav", std::string(2000, 'w'));
    // Writes its output in two halves with a pause between, so overlapping writers of one path
    // would leave or read a torn file.
    const std::string slow = script("slow", "out=\"${10}\"; head -c 1000 \"$9\" > \"$out\"; sleep "
                                            "0.3; tail -c 1000 \"$9\" >> \"$out\"");
    // Both results start as failures, so a thread that never ran cannot pass.
    Result<LocalAudio> first = fail("not run");
    Result<LocalAudio> second = fail("not run");
    // Both threads read the same recording at once with the slow converter, which copies the
    // source unchanged. Each must get all 2000 bytes, and the final send.m4a must be whole.
    std::thread a([&] { first = read(slow); });
    std::thread b([&] { second = read(slow); });
    a.join();
    b.join();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    const std::string whole = encode_base64(std::string(2000, 'w'));
    EXPECT_EQ(first->audio_base64, whole);
    EXPECT_EQ(second->audio_base64, whole);
    EXPECT_EQ(testing::read_file(folder_ / "send.m4a"), std::string(2000, 'w'));
}

} // namespace
} // namespace mirvo::plugin
