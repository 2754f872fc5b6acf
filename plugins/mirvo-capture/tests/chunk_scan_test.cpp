/*
 * Tests turning chunk indexes into file names and back, and scanning a recording folder for chunk
 * files. The name table fixes which spellings parse: case is ignored, a leading plus sign and
 * leading zeros are accepted, and anything else before, inside or after the digits refuses the
 * name. The scan tests check that unmatched entries drop out, that the rest come back sorted by
 * index, that sizes come from the entries themselves and not from link targets, and that a missing
 * folder or a plain file reads as an empty list.
 */
#include "chunk_scan.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

namespace mirvo::plugin {
namespace {

TEST(ChunkFileName, PadsToThreeDigits) {
    EXPECT_EQ(chunk_file_name(0), "chunk-000.m4a");
    EXPECT_EQ(chunk_file_name(7), "chunk-007.m4a");
    EXPECT_EQ(chunk_file_name(1234), "chunk-1234.m4a");
    // Padding is a minimum width only: the largest 32-bit index is written in full.
    EXPECT_EQ(chunk_file_name(4294967295u), "chunk-4294967295.m4a");
}

TEST(ChunkIndexOf, NameTable) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> index;
    };
    const Case cases[] = {
        {"chunk-7.m4a", 7},
        {"CHUNK-0007.M4A", 7},
        {"chunk-+7.m4a", 7},
        {"chunk-000.m4a", 0},
        {"chunk-4294967295.m4a", 4294967295u},
        {"chunk-.m4a", std::nullopt},
        {"chunk-+.m4a", std::nullopt},
        {"chunk--7.m4a", std::nullopt},
        {"chunk-7a.m4a", std::nullopt},
        {"chunk-4294967296.m4a", std::nullopt},
        {"chunk-7.m4a.tmp", std::nullopt},
        {"chunk-7.wav", std::nullopt},
        {"xchunk-7.m4a", std::nullopt},
        {"chunk- 7.m4a", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chunk_index_of(c.name), c.index) << c.name;
    }
}

TEST(ScanChunkFiles, ListsMatchingEntriesSortedWithTheirOwnSizes) {
    testing::TempFolder temp;
    const auto& dir = temp.path();
    testing::write_file(dir / "chunk-002.m4a", "22");
    testing::write_file(dir / "CHUNK-0001.M4A", "1");
    testing::write_file(dir / "chunk-10.m4a", "1010101010");
    testing::write_file(dir / "chunk--3.m4a", "x");
    testing::write_file(dir / "mic.wav", "wave");
    testing::write_file(dir / "chunk-\xFF.m4a", "x"); // not UTF-8
    std::filesystem::create_directory(dir / "chunk-020.m4a");
    testing::write_file(dir / "target", std::string(4000, 'x'));
    std::filesystem::create_symlink(dir / "target", dir / "chunk-030.m4a");

    const auto chunks = scan_chunk_files(dir);
    ASSERT_TRUE(chunks) << chunks.error();
    // Five of the nine entries match: the three files, the folder and the link; the negative name,
    // the wav file, the name with byte FF and target drop out.
    ASSERT_EQ(chunks->size(), 5u);
    // The filename is kept as found on disk and the byte size is the written length, 1 here; the
    // last field is 0 for every scanned chunk.
    EXPECT_EQ(chunks->at(0), (LocalChunk{1, "CHUNK-0001.M4A", "audio/mp4", 1, 0}));
    EXPECT_EQ(chunks->at(1), (LocalChunk{2, "chunk-002.m4a", "audio/mp4", 2, 0}));
    EXPECT_EQ(chunks->at(2), (LocalChunk{10, "chunk-10.m4a", "audio/mp4", 10, 0}));
    // Only the name is checked, since a folder's byte size depends on the file system.
    EXPECT_EQ(chunks->at(3).filename, "chunk-020.m4a"); // a folder is listed like a file
    // The link's own size, not its target's.
    EXPECT_EQ(chunks->at(4).byte_size,
              std::filesystem::read_symlink(dir / "chunk-030.m4a").native().size());
}

TEST(ScanChunkFiles, EqualIndexesKeepAnOrderAndAMissingFolderIsEmpty) {
    testing::TempFolder temp;
    testing::write_file(temp.path() / "chunk-7.m4a", "a");
    testing::write_file(temp.path() / "chunk-007.m4a", "b");
    testing::write_file(temp.path() / "chunk-+7.m4a", "c");
    const auto chunks = scan_chunk_files(temp.path());
    ASSERT_TRUE(chunks);
    ASSERT_EQ(chunks->size(), 3u);
    // Three spellings parse to index 7 and all are kept; no two are merged.
    for (const LocalChunk& chunk : chunks.value()) {
        EXPECT_EQ(chunk.index, 7u);
    }

    // A folder that does not exist gives an empty list, not a failure.
    const auto missing = scan_chunk_files(temp.path() / "absent");
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());
    // A path naming a regular file also lists nothing rather than failing.
    const auto file = scan_chunk_files(temp.path() / "chunk-7.m4a");
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->empty());
}

} // namespace
} // namespace mirvo::plugin
