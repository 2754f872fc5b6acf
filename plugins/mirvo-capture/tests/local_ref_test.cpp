/*
 * Tests the check on a recording's local reference and the helper that makes the listens folder. A
 * table drives validate_local_ref through white space, dot runs, path separators and a few names
 * that must pass through unchanged. The listens_dir tests run against a real temporary folder.
 * They check that the folder and its missing parents are made again on every call, and that both
 * folders end up owner-only whatever the umask. They also check that a failure from the host, or
 * from the file system, reaches the caller as text.
 */
#include "local_ref.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace mirvo::plugin {
namespace {

// Each row gives either the trimmed value that must come back or nullopt, and every refusal must
// carry the same single error text.
TEST(ValidateLocalRef, ReferenceTable) {
    struct Case {
        std::string input;
        std::optional<std::string> accepted;
    };
    // A run of two or more dots anywhere is refused ("a..b"), while single dots between other
    // characters pass ("a.b.c"). Leading and trailing Unicode white space is trimmed before these
    // checks, so " . " is refused like ".".
    const Case cases[] = {
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"\t\n\u00A0\u3000", std::nullopt}, // Unicode white space only
        {".", std::nullopt},
        {" . ", std::nullopt},
        {"..", std::nullopt},
        {"a..b", std::nullopt},
        {"...", std::nullopt},
        {"a/b", std::nullopt},
        {"/abs", std::nullopt},
        {"a\\b", std::nullopt},
        {"a.b", "a.b"},
        {"a.b.c", "a.b.c"},
        {"-rf", "-rf"}, // a folder name under the listens folder, never an option
        {"  4f1c-9a  ", "4f1c-9a"},
        {"\u2003rec\u2028", "rec"},
        {std::string("a\0b", 3), std::string("a\0b", 3)}, // refused later, by the C string
        {"r\u00E9c", "r\u00E9c"},
    };
    // ASSERT inside the loop ends the whole test at the first bad row, so each assertion streams
    // the input to name the row that failed.
    for (const Case& c : cases) {
        const auto result = validate_local_ref(c.input);
        if (c.accepted) {
            ASSERT_TRUE(result) << c.input;
            EXPECT_EQ(result.value(), *c.accepted);
        } else {
            ASSERT_FALSE(result) << c.input;
            EXPECT_EQ(result.error(), "Invalid localRef.");
        }
    }
}

// Neither "data" nor its parent exists yet, so the first call must create the whole chain and
// return data/"listens". The call after the removal shows that the folder is made on each call,
// not only the first.
TEST(ListensDir, CreatesTheFolderWithItsParentsEveryTime) {
    testing::TempFolder temp;
    const auto data = temp.path() / "data" / "com.velomar.mirvo";
    const auto first = listens_dir(data);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.value(), data / "listens");
    EXPECT_TRUE(std::filesystem::is_directory(data / "listens"));
    std::filesystem::remove(data / "listens");
    ASSERT_TRUE(listens_dir(data));
    EXPECT_TRUE(std::filesystem::is_directory(data / "listens"));
}

TEST(ListensDir, KeepsRecordingsPrivateWhateverTheUmask) {
    namespace fs = std::filesystem;
    // With umask 022, a plain create would give 0755. The expectations below are 0700 for both
    // folders, and the 0777 data folder set on the next lines must be narrowed too.
    const mode_t old_mask = ::umask(022);
    testing::TempFolder temp;
    const auto data = temp.path() / "data";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::all);
    // The umask is restored before any ASSERT, so a failing assertion cannot leave the process
    // with the changed mask.
    const auto listens = listens_dir(data);
    ::umask(old_mask);
    ASSERT_TRUE(listens);
    EXPECT_EQ(fs::status(data).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(listens.value()).permissions(), fs::perms::owner_all);

    // A data folder that is not wider is left as the user set it; the listens folder is narrowed.
    const auto owner_rx = fs::perms::owner_read | fs::perms::owner_exec;
    // Second round: listens is widened to 0777 and data is set to 0500. The call must leave 0500
    // on data because it is not wider than owner-only, and it must bring listens back to 0700.
    fs::permissions(listens.value(), fs::perms::all);
    fs::permissions(data, owner_rx);
    const auto again = listens_dir(data);
    const auto data_after = fs::status(data).permissions();
    // Data gets write permission back before the assertions, so TempFolder can still delete its
    // contents even when a check fails.
    fs::permissions(data, fs::perms::owner_all);
    ASSERT_TRUE(again);
    EXPECT_EQ(data_after, owner_rx);
    EXPECT_EQ(fs::status(listens.value()).permissions(), fs::perms::owner_all);
}

TEST(ListensDir, PassesOnTheHostsAndTheSystemsTexts) {
    // listens_dir also takes a Result, so a failure from the host's data-folder lookup arrives
    // here and must come back with its text unchanged.
    const auto none = listens_dir(Result<std::filesystem::path>(fail("no data folder")));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no data folder");

    testing::TempFolder temp;
    testing::write_file(temp.path() / "file", "x");
    // A regular file stands where the data folder should be, so creating listens under it fails.
    // Only a non-empty system text is required, because its wording depends on the platform.
    const auto blocked = listens_dir(temp.path() / "file");
    ASSERT_FALSE(blocked);
    EXPECT_FALSE(blocked.error().empty());
}

} // namespace
} // namespace mirvo::plugin
