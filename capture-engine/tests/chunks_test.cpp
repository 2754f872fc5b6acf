#include "audio_fixtures.hpp"
#include "audio_test_support.hpp"
#include "capture_error.hpp"
#include "chunk_rotation.hpp"
#include "chunks.hpp"
#include "chunks_cut_record.hpp"
#include "mirvo_capture.h"
#include "private_mounts.hpp"

#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <thread>

namespace mirvo::MirvoChunks {
namespace {

using mirvo::testing::expectChunk;
using mirvo::testing::kAacFrameSeconds;
using mirvo::testing::SampleKind;
using mirvo::testing::TempFolder;
using mirvo::testing::writeBytes;
using mirvo::testing::writeSilentWav;
using mirvo::testing::writeToneWav;
namespace fs = std::filesystem;

std::vector<std::string> chunkNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : listChunks(folder)) {
        names.push_back(entry.filename);
    }
    return names;
}

// Files that exports write before they are accepted.
int scratchFiles(const fs::path& folder) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        count += entry.path().string().ends_with(".part") ? 1 : 0;
    }
    return count;
}

void expectCode(const CaptureError& error, CaptureErrorCode code, const std::string& text) {
    EXPECT_EQ(error.domain, kCaptureDomain);
    EXPECT_EQ(error.code, static_cast<int>(code));
    EXPECT_EQ(error.text, text);
}

// Stands in for the encoder where only the size loop is under test: records each span and writes
// a file of 1,000 bytes per second of it.
struct SizedExports {
    std::vector<std::pair<double, double>> spans;
    Exporter exporter() {
        return [this](const Composition&, const fs::path& destination, double start,
                      double duration) -> Result<void> {
            spans.emplace_back(start, duration);
            writeBytes(destination, std::string(std::size_t(duration * 1000), 'a'));
            return {};
        };
    }
};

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
    EXPECT_EQ(chunkFileName(0), "chunk-000.m4a");
    EXPECT_EQ(chunkFileName(42), "chunk-042.m4a");
    EXPECT_EQ(chunkFileName(1234), "chunk-1234.m4a");
    EXPECT_EQ(chunkURL("/rec/x", 5), fs::path("/rec/x/chunk-005.m4a"));
}

TEST(ChunkNames, ListingMatchesNamesCaselessAndListsTheNameBuiltFromTheIndex) {
    TempFolder dir;
    for (const char* name : {"chunk-000.m4a", "CHUNK-007.M4A", "chunk-+7.m4a", "chunk-.m4a",
                             "chunk-x1.m4a", "chunk-1.m4a.part", "chunk-3.M4a", "chunk--2.m4a",
                             "chunk-99999999999999999999.m4a", "mic-000.wav", "chunk-010.mp4"}) {
        writeBytes(dir / name, "abc");
    }
    EXPECT_EQ(existingChunkIndices(dir.path()), (std::vector<std::int64_t>{-2, 0, 3, 7, 7}));
    const auto entries = listChunks(dir.path());
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[3].filename, "chunk-007.m4a"); // no file of that name: 0 and 0
    EXPECT_EQ(entries[3].byteSize, 0u);
    EXPECT_EQ(entries[1].filename, "chunk-000.m4a");
    EXPECT_EQ(entries[1].byteSize, 3u);
    EXPECT_EQ(entries[1].durationSeconds, 0); // not audio
    EXPECT_EQ(entries[0].filename, "chunk--02.m4a");
}

TEST(ChunkList, MissingFolderListsAsEmptyArrayThroughTheCInterface) {
    char out[16] = "untouched";
    char err[16] = "untouched";
    EXPECT_EQ(mirvo_list_chunks("/nonexistent/folder", out, sizeof out, err, sizeof err), 0);
    EXPECT_STREQ(out, "[]");
    EXPECT_STREQ(err, "untouched");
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
    EXPECT_NE(std::string(out).find("\"audio\\/mp4\""), std::string::npos) << out;
    const auto list = nlohmann::json::parse(out);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["index"], 4);
    EXPECT_EQ(list[0]["filename"], "chunk-004.m4a");
    EXPECT_EQ(list[0]["contentType"], "audio/mp4");
    EXPECT_EQ(list[0]["byteSize"], fs::file_size(dir / "chunk-004.m4a"));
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
    const auto composed =
        composeTracks({dir / "a.wav", dir / "b.wav", dir / "text.wav", dir / "empty.wav",
                       dir / "cut.wav", dir / "c.wav", dir / "missing.wav"});
    ASSERT_TRUE(composed);
    EXPECT_EQ(composed.value().inputs, (std::vector<fs::path>{dir / "b.wav", dir / "c.wav"}));
    EXPECT_DOUBLE_EQ(composed.value().durationSeconds, 1.5);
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
    EXPECT_TRUE(pair(6)); // neither file exists
    EXPECT_FALSE(fs::exists(chunkURL(dir.path(), 6)));
    for (const char* kept : {"mic-000.wav", "system-000.wav", "mic-004.wav"}) {
        EXPECT_TRUE(fs::exists(dir / kept)) << kept;
    }
}

TEST(ConvertPair, WavWhoseHeaderWasNeverCompletedIsReadInFull) {
    TempFolder dir;
    writeToneWav(dir / "mic-000.wav", 3.0, 48000, 1, SampleKind::s16);
    { // A killed recording: sizes in the header still 0.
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

// A conversion that fails at rotation leaves its pair; the leftover pass of the next prepare
// converts it under the pair's index, and the current recording follows the rotated chunks.
TEST(PrepareChunks, LeftoverPassConvertsPairsAFailedRotationLeftBehind) {
    TempFolder dir;
    writeToneWav(dir / "mic-000.wav", 1.0, 48000, 1, SampleKind::float32);
    writeToneWav(dir / "mic-001.wav", 1.5, 48000, 1, SampleKind::float32);
    writeToneWav(dir / "system-001.wav", 1.0, 48000, 2, SampleKind::s16);
    writeToneWav(dir / "mic.wav", 2.0, 48000, 1, SampleKind::float32);
    writeToneWav(dir / "MIC-003.WAV", 1.0, 48000, 1, SampleKind::float32); // skipped by name
    writeBytes(dir / "mic-004.wav", "no audio: its failure is dropped");
    writeBytes(dir / "system-005.wav", "");
    ASSERT_TRUE(convertPair(dir / "mic-000.wav", dir / "system-000.wav", chunkURL(dir.path(), 0)));

    ChunkSettings slow;
    slow.exportTimeLimit = std::chrono::seconds(0);
    const PendingRotation rotated{1, dir / "mic-001.wav", dir / "system-001.wav",
                                  chunkURL(dir.path(), 1)};
    const auto failed = convertRotation(std::optional<PendingRotation>(rotated), slow);
    ASSERT_FALSE(failed);
    expectCode(failed.error(), CaptureErrorCode::exportTimedOut, "Audio export timed out.");
    EXPECT_FALSE(fs::exists(chunkURL(dir.path(), 1)));

    ASSERT_TRUE(prepareChunks(dir.path()));
    EXPECT_EQ(chunkNames(dir.path()),
              (std::vector<std::string>{"chunk-000.m4a", "chunk-001.m4a", "chunk-002.m4a"}));
    expectChunk(chunkURL(dir.path(), 1), 1.5);
    expectChunk(chunkURL(dir.path(), 2), 2.0);
    for (const char* kept : {"mic-001.wav", "system-001.wav", "mic.wav", "mic-004.wav"}) {
        EXPECT_TRUE(fs::exists(dir / kept)) << kept;
    }
}

TEST(PrepareChunks, CutsALongRecordingIntoSegmentsOfAtMost600sAndOnlyOnce) {
    TempFolder dir;
    writeSilentWav(dir / "mic.wav", 1250, 8000, 1);
    writeToneWav(dir / "system.wav", 20, 48000, 2, SampleKind::s16);
    ASSERT_TRUE(prepareChunks(dir.path()));
    const std::vector<std::string> cut{"chunk-000.m4a", "chunk-001.m4a", "chunk-002.m4a"};
    ASSERT_EQ(chunkNames(dir.path()), cut);
    expectChunk(chunkURL(dir.path(), 0), 600);
    expectChunk(chunkURL(dir.path(), 1), 600);
    expectChunk(chunkURL(dir.path(), 2), 50);
    EXPECT_TRUE(fs::exists(dir / "mic.wav"));
    EXPECT_TRUE(fs::exists(dir / "system.wav"));

    // Every processing attempt prepares again: the same audio is not cut a second time.
    const auto before = fs::last_write_time(chunkURL(dir.path(), 2));
    ASSERT_TRUE(prepareChunks(dir.path()));
    EXPECT_EQ(chunkNames(dir.path()), cut);
    EXPECT_EQ(fs::last_write_time(chunkURL(dir.path(), 2)), before);
}

TEST(PrepareChunks, SegmentEndsFollowTheLast50Milliseconds) {
    const std::pair<double, std::vector<double>> cases[] = {
        {600.03, {600}},
        {600.5, {600, 0.5}},
        {0.04, {}},
    };
    for (const auto& [length, chunks] : cases) {
        TempFolder dir;
        writeSilentWav(dir / "mic.wav", length, 8000, 1);
        ASSERT_TRUE(prepareChunks(dir.path())) << length;
        const auto entries = listChunks(dir.path());
        ASSERT_EQ(entries.size(), chunks.size()) << length;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            expectChunk(chunkURL(dir.path(), std::int64_t(i)), chunks[i]);
        }
    }
}

TEST(PrepareChunks, MirvoWavIsCutAloneWhenPresent) {
    TempFolder dir;
    writeToneWav(dir / "mirvo.wav", 3.0, 48000, 2, SampleKind::s16);
    writeToneWav(dir / "mic.wav", 8.0, 48000, 1, SampleKind::float32);
    writeToneWav(dir / "system.wav", 8.0, 48000, 2, SampleKind::s16);
    EXPECT_EQ(currentRecordingFiles(dir.path()), std::vector<fs::path>{dir / "mirvo.wav"});
    ASSERT_TRUE(prepareChunks(dir.path()));
    EXPECT_EQ(chunkNames(dir.path()), std::vector<std::string>{"chunk-000.m4a"});
    expectChunk(chunkURL(dir.path(), 0), 3.0);
    fs::remove(dir / "mirvo.wav");
    EXPECT_EQ(currentRecordingFiles(dir.path()),
              (std::vector<fs::path>{dir / "mic.wav", dir / "system.wav"}));
}

TEST(PrepareChunks, AudioAddedAfterACutIsCutAndANewRecordingCutWhole) {
    TempFolder dir;
    writeToneWav(dir / "mic.wav", 2.0, 48000, 1, SampleKind::s16);
    ASSERT_TRUE(prepareChunks(dir.path()));
    ASSERT_TRUE(prepareChunks(dir.path()));
    EXPECT_EQ(chunkNames(dir.path()), std::vector<std::string>{"chunk-000.m4a"});

    { // The same file grows by 3 s (header rewritten in place, as a running writer does).
        writeToneWav(dir / "longer.wav", 5.0, 48000, 1, SampleKind::s16);
        std::ifstream in(dir / "longer.wav", std::ios::binary);
        std::fstream out(dir / "mic.wav", std::ios::in | std::ios::out | std::ios::binary);
        out << in.rdbuf();
    }
    ASSERT_TRUE(prepareChunks(dir.path()));
    ASSERT_EQ(chunkNames(dir.path()), (std::vector<std::string>{"chunk-000.m4a", "chunk-001.m4a"}));
    expectChunk(chunkURL(dir.path(), 1), 3.0);

    fs::remove(dir / "mic.wav"); // another recording under the same name
    writeToneWav(dir / "mic.wav", 1.0, 48000, 1, SampleKind::s16);
    ASSERT_TRUE(prepareChunks(dir.path()));
    ASSERT_EQ(chunkNames(dir.path()).size(), 3u);
    expectChunk(chunkURL(dir.path(), 2), 1.0);
}

TEST(PrepareChunks, AnUnreadableCutRecordOnlyMeansCuttingAgain) {
    TempFolder dir;
    writeToneWav(dir / "mic.wav", 1.0, 48000, 1, SampleKind::s16);
    writeBytes(dir / kCutRecordName, "{\"files\": [tru");
    ASSERT_TRUE(prepareChunks(dir.path()));
    EXPECT_EQ(chunkNames(dir.path()), std::vector<std::string>{"chunk-000.m4a"});
    ASSERT_TRUE(prepareChunks(dir.path()));
    EXPECT_EQ(chunkNames(dir.path()).size(), 1u);
}

TEST(SizeLimit, ShrinksTheSpanUntilAccepted24ExportsAtMost) {
    TempFolder dir;
    writeSilentWav(dir / "mic.wav", 1250, 8000, 1);
    const auto composition = composeTracks({dir / "mic.wav"});
    ASSERT_TRUE(composition);

    SizedExports never;
    ChunkSettings none;
    none.sizeLimit = 0;
    none.exporter = never.exporter();
    const auto tooLarge =
        exportUnderSizeLimit(composition.value(), chunkURL(dir.path(), 0), 0, 600, none);
    ASSERT_FALSE(tooLarge);
    expectCode(tooLarge.error(), CaptureErrorCode::chunkTooLarge,
               "Could not compress a mirvo chunk under 20MB.");
    std::vector<double> tried;
    for (double d = 600; d >= 60; d -= 30) {
        tried.push_back(d);
    }
    for (double d : {30.0, 15.0, 7.5, 3.75, 1.875}) {
        tried.push_back(d);
    }
    ASSERT_EQ(tried.size(), 24u);
    ASSERT_EQ(never.spans.size(), 24u);
    for (std::size_t i = 0; i < tried.size(); ++i) {
        EXPECT_DOUBLE_EQ(never.spans[i].second, tried[i]) << i;
        EXPECT_DOUBLE_EQ(never.spans[i].first, 0);
    }
    EXPECT_TRUE(chunkNames(dir.path()).empty());
    EXPECT_EQ(scratchFiles(dir.path()), 0);

    // 600 s is too large, 570 s fits: the next segment starts at 570 s.
    SizedExports some;
    ChunkSettings limited;
    limited.sizeLimit = 580000;
    limited.exporter = some.exporter();
    ASSERT_TRUE(prepareChunks(dir.path(), limited));
    const std::vector<std::pair<double, double>> spans{
        {0, 600}, {0, 570}, {570, 600}, {570, 570}, {1140, 110}};
    EXPECT_EQ(some.spans, spans);
    EXPECT_EQ(chunkNames(dir.path()),
              (std::vector<std::string>{"chunk-000.m4a", "chunk-001.m4a", "chunk-002.m4a"}));
}

TEST(SizeLimit, AnEmptyExportIsRetriedShorterAndARealEncodeShrinksToFit) {
    TempFolder dir;
    writeToneWav(dir / "mic.wav", 20, 48000, 1, SampleKind::float32);
    const auto composition = composeTracks({dir / "mic.wav"});
    ASSERT_TRUE(composition);

    int calls = 0;
    ChunkSettings emptyFirst;
    emptyFirst.exporter = [&](const Composition& c, const fs::path& destination, double start,
                              double duration) {
        if (calls++ == 0) {
            writeBytes(destination, "");
            return Result<void>();
        }
        return exportM4A(c, destination, start, duration);
    };
    const auto retried =
        exportUnderSizeLimit(composition.value(), chunkURL(dir.path(), 0), 0, 20, emptyFirst);
    ASSERT_TRUE(retried);
    EXPECT_DOUBLE_EQ(retried.value(), 10);
    expectChunk(chunkURL(dir.path(), 0), 10);

    const auto fullSize = fs::file_size(chunkURL(dir.path(), 0)) * 2;
    ChunkSettings limited;
    limited.sizeLimit = fullSize * 3 / 4; // 20 s do not fit, 10 s do
    const auto shrunk =
        exportUnderSizeLimit(composition.value(), chunkURL(dir.path(), 1), 0, 20, limited);
    ASSERT_TRUE(shrunk);
    EXPECT_DOUBLE_EQ(shrunk.value(), 10);
    expectChunk(chunkURL(dir.path(), 1), 10);
    EXPECT_LE(fs::file_size(chunkURL(dir.path(), 1)), limited.sizeLimit);
}

// A chunk is complete when it appears under its name: an export that dies on the way leaves
// nothing that lists as a chunk, and a stale half-written file from a killed run is ignored.
TEST(SizeLimit, ExportsAreWrittenUnderANameNoListingMatches) {
    TempFolder dir;
    writeToneWav(dir / "mic.wav", 2, 48000, 1, SampleKind::s16);
    writeBytes(dir / "chunk-004.m4a.part", "left by a killed export");
    const auto composition = composeTracks({dir / "mic.wav"});
    ASSERT_TRUE(composition);

    ChunkSettings dying;
    dying.exporter = [&](const Composition&, const fs::path& destination, double, double) {
        writeBytes(destination, "half of a file");
        EXPECT_TRUE(existingChunkIndices(dir.path()).empty());
        return Result<void>(foreignError("NSPOSIXErrorDomain", ENOSPC, "No space left on device"));
    };
    const auto failed =
        exportUnderSizeLimit(composition.value(), chunkURL(dir.path(), 0), 0, 2, dying);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "No space left on device");
    EXPECT_FALSE(fs::exists(dir / "chunk-000.m4a"));
    EXPECT_EQ(scratchFiles(dir.path()), 1); // the stale one

    // A prepare, holding the folder's lock, clears what killed exports left.
    ASSERT_TRUE(prepareChunks(dir.path()));
    EXPECT_EQ(chunkNames(dir.path()), std::vector<std::string>{"chunk-000.m4a"});
    EXPECT_EQ(scratchFiles(dir.path()), 0);
}

TEST(PrepareChunks, AFolderThatCannotBeWrittenFailsWithTheSystemTextAndKeepsItsFiles) {
    TempFolder dir;
    writeToneWav(dir / "mic-000.wav", 1, 48000, 1, SampleKind::s16);
    writeToneWav(dir / "mic.wav", 1, 48000, 1, SampleKind::s16);
    // Root ignores permission bits; a read-only mount stops it too.
    test::PrivateMount readOnly;
    MIRVO_MOUNT_OR_SKIP(readOnly.readOnly(dir.path()));
    char err[256] = {};
    const int result = mirvo_prepare_chunks(dir.path().c_str(), err, sizeof err);
    readOnly.release();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(std::string(err), std::strerror(EROFS));
    EXPECT_TRUE(fs::exists(dir / "mic-000.wav"));
    EXPECT_TRUE(fs::exists(dir / "mic.wav"));
    EXPECT_TRUE(chunkNames(dir.path()).empty());
    EXPECT_EQ(mirvo_prepare_chunks(dir.path().c_str(), err, sizeof err), 0);
    EXPECT_EQ(chunkNames(dir.path()).size(), 2u);
}

// Stands in for the encoder to see how conversions of one folder overlap: each export waits a
// while, as a real one does, and counts how many run at once.
struct OverlapWatch {
    std::mutex mutex;
    int running = 0;
    int most = 0;
    int exports = 0;
    Exporter exporter(std::chrono::milliseconds each) {
        return [this, each](const Composition&, const fs::path& destination, double,
                            double duration) -> Result<void> {
            {
                std::lock_guard lock(mutex);
                most = std::max(most, ++running);
                ++exports;
            }
            std::this_thread::sleep_for(each);
            writeBytes(destination, std::string(std::size_t(duration * 100) + 1, 'a'));
            std::lock_guard lock(mutex);
            --running;
            return {};
        };
    }
};

TEST(ChunkConversions, ConversionsOfOneFolderRunOneAtATimeAndCutTheAudioOnce) {
    struct Case {
        const char* what;
        bool firstIsRotation;
    };
    for (const Case& c : {Case{"two prepares", false}, Case{"a rotation and a prepare", true}}) {
        SCOPED_TRACE(c.what);
        TempFolder dir;
        writeToneWav(dir / "mic-000.wav", 2, 48000, 1, SampleKind::s16);
        writeToneWav(dir / "mic.wav", 2, 48000, 1, SampleKind::s16);
        OverlapWatch watch;
        ChunkSettings settings;
        settings.exporter = watch.exporter(std::chrono::milliseconds(300));
        std::thread first([&] {
            if (c.firstIsRotation) {
                const PendingRotation pair{0, dir / "mic-000.wav", dir / "system-000.wav",
                                           chunkURL(dir.path(), 0)};
                EXPECT_TRUE(convertRotation(std::optional<PendingRotation>(pair), settings));
            } else {
                EXPECT_TRUE(prepareChunks(dir.path(), settings));
            }
        });
        // The second begins once the first is inside its first export.
        ASSERT_TRUE(test::eventually([&] {
            std::lock_guard lock(watch.mutex);
            return watch.exports >= 1;
        }));
        EXPECT_TRUE(prepareChunks(dir.path(), settings));
        first.join();
        EXPECT_EQ(watch.most, 1);
        EXPECT_EQ(chunkNames(dir.path()),
                  (std::vector<std::string>{"chunk-000.m4a", "chunk-001.m4a"}));
        EXPECT_EQ(watch.exports, 2);
    }
}

TEST(ChunkConversions, AnotherProcessHoldingTheFolderLockIsWaitedFor) {
    TempFolder dir;
    writeToneWav(dir / "mic.wav", 1, 48000, 1, SampleKind::s16);
    OverlapWatch watch;
    ChunkSettings settings;
    settings.exporter = watch.exporter(std::chrono::milliseconds(0));
    // An open file description of its own is what another process would hold.
    const int held = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    std::thread prepare([&] { EXPECT_TRUE(prepareChunks(dir.path(), settings)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    {
        std::lock_guard lock(watch.mutex);
        EXPECT_EQ(watch.exports, 0);
    }
    ::close(held);
    prepare.join();
    EXPECT_EQ(watch.exports, 1);
}

TEST(ChunkConversions, OverlappingRealExportsOfAPairPublishOneReadableChunk) {
    TempFolder dir;
    writeToneWav(dir / "mic-000.wav", 30, 48000, 1, SampleKind::s16);
    writeToneWav(dir / "system-000.wav", 30, 48000, 2, SampleKind::s16, 660);
    writeBytes(dir / "chunk-000.m4a.1-1.part", "left by a killed export");
    std::thread first([&] {
        char err[256] = {};
        EXPECT_EQ(mirvo_prepare_chunks(dir.path().c_str(), err, sizeof err), 0) << err;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    char err[256] = {};
    EXPECT_EQ(mirvo_prepare_chunks(dir.path().c_str(), err, sizeof err), 0) << err;
    first.join();
    EXPECT_EQ(chunkNames(dir.path()), std::vector<std::string>{"chunk-000.m4a"});
    expectChunk(dir / "chunk-000.m4a", 30);
    EXPECT_EQ(scratchFiles(dir.path()), 0);
}

TEST(ChunkConversions, AnExportIsPublishedOnlyWhenItReadsBackAsAnM4AOfItsDuration) {
    TempFolder dir;
    writeToneWav(dir / "tone.wav", 2, 48000, 1, SampleKind::s16);
    auto composition = composeTracks({dir / "tone.wav"});
    ASSERT_TRUE(composition);
    ASSERT_TRUE(exportM4A(composition.value(), dir / "good.m4a", 0, 2));
    EXPECT_TRUE(checkExportedChunk(dir / "good.m4a", 2));
    const auto wrongLength = checkExportedChunk(dir / "good.m4a", 3);
    ASSERT_FALSE(wrongLength);
    expectCode(wrongLength.error(), CaptureErrorCode::exportFailed, "Audio export failed.");
    writeBytes(dir / "no-index.m4a", std::string(4000, 'a'));
    EXPECT_FALSE(checkExportedChunk(dir / "no-index.m4a", 2));
    EXPECT_FALSE(checkExportedChunk(dir / "missing.m4a", 2));
}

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
    EXPECT_FALSE(convertRotation(std::optional<PendingRotation>(beyond)));
    EXPECT_FALSE(fs::exists(chunkURL(dir.path(), 4294967296)));
}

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
