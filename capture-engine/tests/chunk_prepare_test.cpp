// Preparing a folder's chunks: the leftover pass, the cut into segments, the size limit and
// conversions of one folder taking turns.
#include "audio_test_support.hpp"
#include "chunk_rotation.hpp"
#include "chunk_test_support.hpp"
#include "chunks_cut_record.hpp"
#include "mirvo_capture.h"
#include "private_mounts.hpp"

#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>

namespace mirvo::MirvoChunks {
namespace {

using mirvo::testing::writeSilentWav;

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

// Exports as the encoder does, but finds no room for the chunk of one index.
Exporter fullDiskFor(std::int64_t index) {
    return [index](const Composition& composition, const fs::path& destination, double start,
                   double duration) -> Result<void> {
        if (destination.filename().string().starts_with(chunkFileName(index))) {
            return systemError(ENOSPC);
        }
        return exportM4A(composition, destination, start, duration);
    };
}

// A pair that holds audio but finds no room for its chunk fails the prepare and keeps its index:
// the current recording is cut after it, and a later prepare, or the next rotation, fills it in.
TEST(PrepareChunks, APairLeftUncutFailsThePrepareAndKeepsItsIndexUntilItIsCut) {
    TempFolder dir;
    writeToneWav(dir / "mic-000.wav", 1.0, 48000, 1, SampleKind::float32);
    writeToneWav(dir / "mic-001.wav", 1.5, 48000, 1, SampleKind::float32);
    writeToneWav(dir / "mic.wav", 2.0, 48000, 1, SampleKind::float32);
    ASSERT_TRUE(convertPair(dir / "mic-000.wav", dir / "system-000.wav", chunkURL(dir.path(), 0)));

    ChunkSettings full;
    full.exporter = fullDiskFor(1);
    const auto failed = prepareChunks(dir.path(), full);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, std::strerror(ENOSPC));
    EXPECT_EQ(chunkNames(dir.path()), (std::vector<std::string>{"chunk-000.m4a", "chunk-002.m4a"}));
    char err[256] = {};
    EXPECT_EQ(mirvo_prepare_chunks(dir.path().c_str(), err, sizeof err), 0) << err;
    EXPECT_EQ(chunkNames(dir.path()),
              (std::vector<std::string>{"chunk-000.m4a", "chunk-001.m4a", "chunk-002.m4a"}));
    expectChunk(chunkURL(dir.path(), 1), 1.5);
    expectChunk(chunkURL(dir.path(), 2), 2.0);

    // A rotation converts the pairs that earlier ones left, once its own is done.
    writeToneWav(dir / "mic-003.wav", 1.0, 48000, 1, SampleKind::float32);
    writeToneWav(dir / "mic-004.wav", 1.0, 48000, 1, SampleKind::float32);
    ASSERT_TRUE(convertRotation(std::optional<PendingRotation>(rotatedPair(dir.path(), 4))));
    expectChunk(chunkURL(dir.path(), 3), 1.0);
    expectChunk(chunkURL(dir.path(), 4), 1.0);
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

// A chunk holds the call as the WAV files do, and is owner-only as they are whatever the umask:
// a copy of the folder (a backup) keeps the mode.
TEST(PrepareChunks, ChunksAreOwnerOnlyWhateverTheUmask) {
    TempFolder dir;
    writeToneWav(dir / "mic.wav", 1, 48000, 1, SampleKind::s16);
    const mode_t umaskBefore = ::umask(022);
    const auto prepared = prepareChunks(dir.path());
    ::umask(umaskBefore);
    ASSERT_TRUE(prepared);
    const auto names = chunkNames(dir.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(fs::status(dir / names[0]).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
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
    // The export module is found beside /proc/self/exe, which in a chroot names the program by
    // its path outside the root once the test has mounts of its own: the first read loads it.
    TempFolder probe;
    writeBytes(probe / "probe.m4a", "not audio");
    EXPECT_FALSE(audio::containerDurationSeconds(probe / "probe.m4a"));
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

} // namespace
} // namespace mirvo::MirvoChunks
