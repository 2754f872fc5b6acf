// Chunk names and listings, and the conversion of one pair or one rotation into its chunk.
#include "audio_test_support.hpp"
#include "chunk_rotation.hpp"
#include "chunk_test_support.hpp"
#include "mirvo_capture.h"

#include <cstring>
#include <nlohmann/json.hpp>

namespace mirvo::MirvoChunks {
namespace {

// Accepted forms are an optional sign with leading zeros. Rejected forms are empty digits, a
// leading space, a decimal point, non-ASCII digits and anything past int64, such as INT64_MAX+1.
TEST(ChunkNames, IndexTextReadsAsSignedDecimalWithin64Bits) {
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"007", 7},
        {"+7", 7},
        {"-3", -3},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"x1", std::nullopt},
        {" 5", std::nullopt},
        {"1.5", std::nullopt},
        {"\xd9\xa3", std::nullopt}, // an Arabic-Indic digit
    };
    for (const auto& [text, index] : cases) {
        EXPECT_EQ(parseChunkIndex(text), index) << text;
    }
    // The index is padded to three digits, and wider indices keep every digit, so 1234 gives
    // chunk-1234.m4a.
    EXPECT_EQ(chunkFileName(0), "chunk-000.m4a");
    EXPECT_EQ(chunkFileName(42), "chunk-042.m4a");
    EXPECT_EQ(chunkFileName(1234), "chunk-1234.m4a");
    EXPECT_EQ(chunkURL("/rec/x", 5), fs::path("/rec/x/chunk-005.m4a"));
}

TEST(ChunkNames, ListingMatchesNamesCaselessAndListsTheNameBuiltFromTheIndex) {
    TempFolder dir;
    // Only names of the form chunk-<index>.m4a count, matched without regard to case. ".part"
    // scratch files, other extensions, an empty or non-numeric index and a 20-digit index are all
    // left out.
    for (const char* name : {"chunk-000.m4a", "CHUNK-007.M4A", "chunk-+7.m4a", "chunk-.m4a",
                             "chunk-x1.m4a", "chunk-1.m4a.part", "chunk-3.M4a", "chunk--2.m4a",
                             "chunk-99999999999999999999.m4a", "mic-000.wav", "chunk-010.mp4"}) {
        writeBytes(dir / name, "abc");
    }
    // Indices come back sorted and duplicates are kept: CHUNK-007.M4A and chunk-+7.m4a both give
    // 7.
    EXPECT_EQ(existingChunkIndices(dir.path()), (std::vector<std::int64_t>{-2, 0, 3, 7, 7}));
    const auto entries = listChunks(dir.path());
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[3].filename, "chunk-007.m4a"); // no file of that name: 0 and 0
    EXPECT_EQ(entries[3].byteSize, 0u);
    EXPECT_EQ(entries[1].filename, "chunk-000.m4a");
    EXPECT_EQ(entries[1].byteSize, 3u);
    // A file that does not read as audio lists with duration 0 rather than failing the listing.
    EXPECT_EQ(entries[1].durationSeconds, 0); // not audio
    // The padding width counts the minus sign, so index -2 is written as "-02".
    EXPECT_EQ(entries[0].filename, "chunk--02.m4a");
}

// A missing folder or a null path lists as "[]" and returns 0 without writing err. Preparing
// either also returns 0 and leaves err empty.
TEST(ChunkList, MissingFolderListsAsEmptyArrayThroughTheCInterface) {
    char out[16] = "untouched";
    char err[16] = "untouched";
    EXPECT_EQ(mirvo_list_chunks("/nonexistent/folder", out, sizeof out, err, sizeof err), 0);
    EXPECT_STREQ(out, "[]");
    EXPECT_STREQ(err, "untouched");
    // Null output buffers with zero capacity are accepted and still return 0.
    EXPECT_EQ(mirvo_list_chunks("/nonexistent/folder", nullptr, 0, nullptr, 0), 0);
    char err2[64] = {};
    EXPECT_EQ(mirvo_prepare_chunks("/nonexistent/folder", err2, sizeof err2), 0);
    EXPECT_EQ(mirvo_prepare_chunks(nullptr, err2, sizeof err2), 0);
    EXPECT_EQ(mirvo_list_chunks(nullptr, out, sizeof out, nullptr, 0), 0);
    EXPECT_STREQ(out, "[]");
    EXPECT_STREQ(err2, "");
}

TEST(ChunkList, EntriesCarryIndexNameTypeSizeAndRoundedDuration) {
    TempFolder dir;
    writeToneWav(dir / "mic-004.wav", 2.6, 48000, 1, SampleKind::float32);
    ASSERT_TRUE(convertPair(dir / "mic-004.wav", dir / "system-004.wav", chunkURL(dir.path(), 4)));
    char out[1024] = {};
    ASSERT_EQ(mirvo_list_chunks(dir.path().c_str(), out, sizeof out, nullptr, 0), 0);
    // The raw text carries the slash of the content type escaped, as compactJson writes it.
    EXPECT_NE(std::string(out).find("\"audio\\/mp4\""), std::string::npos) << out;
    const auto list = nlohmann::json::parse(out);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["index"], 4);
    EXPECT_EQ(list[0]["filename"], "chunk-004.m4a");
    EXPECT_EQ(list[0]["contentType"], "audio/mp4");
    EXPECT_EQ(list[0]["byteSize"], fs::file_size(dir / "chunk-004.m4a"));
    // The duration is rounded to whole seconds: the 2.6 s tone lists as 3.
    EXPECT_EQ(list[0]["durationSeconds"], 3);
}

TEST(ComposeTracks, KeepsInputsWithAudioLongerThanFiftyMilliseconds) {
    TempFolder dir;
    writeToneWav(dir / "a.wav", 0.03, 48000, 1, SampleKind::float32);
    writeToneWav(dir / "b.wav", 1.5, 48000, 2, SampleKind::s16);
    writeToneWav(dir / "c.wav", 0.8, 44100, 1, SampleKind::s16);
    writeBytes(dir / "text.wav", "not audio at all, just some words in a file");
    writeBytes(dir / "empty.wav", "");
    writeBytes(dir / "cut.wav", mirvo::testing::wavHeader(48000, 1, 16, false, 0, 0).substr(0, 20));
    // Missing, empty, non-audio and truncated-header files are dropped, as is a.wav, whose 0.03 s
    // is not longer than 50 ms. The composed duration is the longest kept input (1.5), not the sum
    // of the inputs.
    const auto composed =
        composeTracks({dir / "a.wav", dir / "b.wav", dir / "text.wav", dir / "empty.wav",
                       dir / "cut.wav", dir / "c.wav", dir / "missing.wav"});
    ASSERT_TRUE(composed);
    EXPECT_EQ(composed.value().inputs, (std::vector<fs::path>{dir / "b.wav", dir / "c.wav"}));
    EXPECT_DOUBLE_EQ(composed.value().durationSeconds, 1.5);
    // When no input survives, composing fails with noLeftoverAudio instead of returning an empty
    // composition.
    const auto none = composeTracks({dir / "a.wav", dir / "text.wav"});
    ASSERT_FALSE(none);
    expectCode(none.error(), CaptureErrorCode::noLeftoverAudio, "No leftover audio to chunk.");
}

TEST(ConvertPair, PairsOfEveryShapeBecomeTheirChunkOrNothing) {
    TempFolder dir;
    writeToneWav(dir / "mic-000.wav", 0.08, 48000, 1, SampleKind::float32);
    writeToneWav(dir / "system-000.wav", 0.08, 48000, 2, SampleKind::s16);
    writeToneWav(dir / "mic-001.wav", 0.03, 48000, 1, SampleKind::float32);
    writeToneWav(dir / "system-001.wav", 4.0, 48000, 2, SampleKind::s16);
    writeToneWav(dir / "mic-002.wav", 1.0, 16000, 1, SampleKind::float32);
    writeToneWav(dir / "system-003.wav", 1.5, 48000, 2, SampleKind::s16);
    writeBytes(dir / "mic-004.wav", "this is no audio");
    writeToneWav(dir / "mic-005.wav", 0.04, 48000, 1, SampleKind::float32);
    writeToneWav(dir / "system-005.wav", 0.05, 48000, 2, SampleKind::s16);
    // Each index maps to one case: 0 has both files; 1 has a microphone file too short to keep; 2
    // is microphone only; 3 is system only; 4 has a microphone file that is not audio; 5 has both
    // files at or under 50 ms; 6 has no files.
    auto pair = [&](int index) {
        char mic[32];
        char system[32];
        std::snprintf(mic, sizeof mic, "mic-%03d.wav", index);
        std::snprintf(system, sizeof system, "system-%03d.wav", index);
        return convertPair(dir / mic, dir / system, chunkURL(dir.path(), index));
    };
    ASSERT_TRUE(pair(0));
    expectChunk(chunkURL(dir.path(), 0), 0.1); // 0.08 s exported as 0.1 s
    ASSERT_TRUE(pair(1));
    expectChunk(chunkURL(dir.path(), 1), 4.0); // the system file alone
    ASSERT_TRUE(pair(2));
    expectChunk(chunkURL(dir.path(), 2), 1.0); // microphone only
    ASSERT_TRUE(pair(3));
    expectChunk(chunkURL(dir.path(), 3), 1.5); // system audio only
    for (int index : {4, 5}) {
        const auto failed = pair(index);
        ASSERT_FALSE(failed) << index;
        expectCode(failed.error(), CaptureErrorCode::noLeftoverAudio,
                   "No leftover audio to chunk.");
        EXPECT_FALSE(fs::exists(chunkURL(dir.path(), index)));
    }
    // A pair whose files are all absent succeeds without a chunk, unlike 4 and 5, where files
    // exist but hold no usable audio.
    EXPECT_TRUE(pair(6)); // neither file exists
    EXPECT_FALSE(fs::exists(chunkURL(dir.path(), 6)));
    // Conversion leaves its source WAV files in place, including those whose conversion failed.
    for (const char* kept : {"mic-000.wav", "system-000.wav", "mic-004.wav"}) {
        EXPECT_TRUE(fs::exists(dir / kept)) << kept;
    }
}

TEST(ConvertPair, WavWhoseHeaderWasNeverCompletedIsReadInFull) {
    TempFolder dir;
    writeToneWav(dir / "mic-000.wav", 3.0, 48000, 1, SampleKind::s16);
    { // A killed recording: sizes in the header still 0.
        // Offsets 4 and 40 hold the RIFF size and the data size of a canonical 44-byte header. The
        // chunk still lasts 3 s, so zero sizes are read as data running to the end of the file.
        std::fstream file(dir / "mic-000.wav", std::ios::in | std::ios::out | std::ios::binary);
        const char zero[4] = {};
        file.seekp(4);
        file.write(zero, 4);
        file.seekp(40);
        file.write(zero, 4);
    }
    ASSERT_TRUE(convertPair(dir / "mic-000.wav", dir / "system-000.wav", chunkURL(dir.path(), 0)));
    expectChunk(chunkURL(dir.path(), 0), 3.0);
}

TEST(RotateAndConvert, ReportsTheRotatedIndexOrNothingRotated) {
    // With no rotation, the result JSON reports a null index and ready false. An error given
    // instead of a rotation passes through with its own text.
    const auto nothing = convertRotation(std::optional<PendingRotation>{});
    ASSERT_TRUE(nothing);
    EXPECT_EQ(rotateChunkResultJSON(nothing.value()), R"({"index":null,"ready":false})");

    const auto timedOut =
        convertRotation(makeCaptureError(CaptureErrorCode::listenTimedOut, "Listen timed out."));
    ASSERT_FALSE(timedOut);
    EXPECT_EQ(timedOut.error().text, "Listen timed out.");

    TempFolder dir;
    writeToneWav(dir / "mic-003.wav", 1.0, 48000, 1, SampleKind::float32);
    const PendingRotation rotated{3, dir / "mic-003.wav", dir / "system-003.wav",
                                  chunkURL(dir.path(), 3)};
    const auto ready = convertRotation(std::optional<PendingRotation>(rotated));
    ASSERT_TRUE(ready);
    EXPECT_EQ(rotateChunkResultJSON(ready.value()), R"({"index":3,"ready":true})");
    expectChunk(chunkURL(dir.path(), 3), 1.0);
}

// The existing chunk already holds index 4294967295, the highest allowed, so the current recording
// would need 4294967296. The prepare fails with the range message and adds no chunk.
TEST(ChunkIndices, NoChunkIsMadeUnderAnIndexTheUploadCannotRead) {
    TempFolder dir;
    writeBytes(dir / "chunk-4294967295.m4a", "x");
    writeToneWav(dir / "mic.wav", 1, 48000, 1, SampleKind::s16);
    writeToneWav(dir / "mic-4294967296.wav", 1, 48000, 1, SampleKind::s16);
    char err[256] = {};
    EXPECT_EQ(mirvo_prepare_chunks(dir.path().c_str(), err, sizeof err), 1);
    EXPECT_EQ(std::string(err), "Chunk index out of range: the highest is 4294967295.");
    EXPECT_EQ(chunkNames(dir.path()), std::vector<std::string>{"chunk-4294967295.m4a"});
    const PendingRotation beyond{4294967296, dir / "mic-4294967296.wav", dir / "none.wav",
                                 chunkURL(dir.path(), 4294967296)};
    // A rotation whose own index is past the highest also fails before writing its chunk.
    EXPECT_FALSE(convertRotation(std::optional<PendingRotation>(beyond)));
    EXPECT_FALSE(fs::exists(chunkURL(dir.path(), 4294967296)));
}

// The mapping works as follows. notStarted drops the exporter's text for a fixed message. A
// failure with a nonzero system code keeps that code and uses strerror's text. A failure with code
// 0 keeps the exporter's own text.
TEST(ExportCompletion, MapsTheExportersOutcomeToTheEnginesErrors) {
    using audio::ExportStatus;
    EXPECT_TRUE(exportCompletion({ExportStatus::completed, 0, ""}));
    expectCode(exportCompletion({ExportStatus::timedOut, 0, ""}).error(),
               CaptureErrorCode::exportTimedOut, "Audio export timed out.");
    expectCode(exportCompletion({ExportStatus::notStarted, 0, "No AAC encoder."}).error(),
               CaptureErrorCode::exportNotStarted, "Could not start audio export.");
    expectCode(exportCompletion({ExportStatus::abandoned, 0, ""}).error(),
               CaptureErrorCode::exportFailed, "Audio export failed.");
    const auto system = exportCompletion({ExportStatus::failed, ENOSPC, "No space left on device"});
    EXPECT_EQ(system.error().code, ENOSPC);
    EXPECT_EQ(system.error().text, std::strerror(ENOSPC));
    const auto own = exportCompletion({ExportStatus::failed, 0, "Invalid data found"});
    EXPECT_EQ(own.error().text, "Invalid data found");
}

} // namespace
} // namespace mirvo::MirvoChunks
