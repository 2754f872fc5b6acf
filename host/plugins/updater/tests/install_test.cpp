/*
 * Tests install_update on signed tar.gz archives built by the shared fixtures. The cases are a
 * swap that leaves nothing beside the bundle, a table of hostile archives each refused with its
 * exact text and no change on disk, links that stay inside, mode normalisation, signatures that
 * name another version, a truncated archive, an unwritable folder, the release script's output,
 * and the clearing of a killed job's leftovers when the update lock is taken. expect_untouched
 * compares the launcher's text and a recursive listing of the whole temporary folder with the
 * listing taken before the install.
 */
#include "install.hpp"
#include "manifest.hpp"
#include "update_fixtures.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velomar::host::updater {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;

std::set<std::string> listing(const fs::path& folder) {
    std::set<std::string> names;
    // Paths are relative to folder; the iterator does not enter links to folders, so a link is
    // listed once.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        names.insert(entry.path().lexically_relative(folder).string());
    }
    return names;
}

// A running bundle of version A beside which updates land, in a folder of its own inside the
// temporary folder, so that anything an archive writes outside the bundle shows.
class Install : public ::testing::Test {
protected:
    void SetUp() override {
        // The bundle sits one level down in "apps", so anything an archive writes beside it, or
        // anywhere else in the temporary folder, changes listing(dir.path).
        root = dir.path / "apps";
        fs::create_directories(root / "Velomar.app");
        test::write_text(root / "Velomar.app" / "velomar", "version A");
        key = test::make_key();
        public_key = read_public_key(test::key_setting(key)).value();
        archive_path = dir.path / "update.tar.gz";
        before = listing(dir.path);
    }

    Result<void> install(const std::vector<ArchiveEntry>& entries, ExtractLimits limits = {}) {
        test::write_archive(archive_path, entries);
        // The listing is taken after the archive is written, so the archive itself is part of the
        // expected state.
        before = listing(dir.path);
        return install_signed_as(test::sign_file(key, archive_path, true), limits);
    }

    Result<void> install_signed_as(const std::string& signature_text, ExtractLimits limits = {}) {
        // A signature that does not parse fails the install before the archive is opened.
        const auto signature = read_signature(signature_text);
        if (!signature) {
            return fail(signature.error());
        }
        const int fd = open(archive_path.c_str(), O_RDONLY);
        // The signature must name version 2.0.0 for the install to go ahead.
        auto done = install_update(fd, signature.value(), public_key,
                                   {root / "Velomar.app", "velomar", "2.0.0", limits});
        close(fd);
        return done;
    }

    void expect_untouched() {
        // The old launcher's text and the full listing of the temporary folder must both be as
        // they were before.
        EXPECT_EQ(test::read_text(root / "Velomar.app" / "velomar"), "version A");
        EXPECT_EQ(listing(dir.path), before);
    }

    test::TempDir dir;
    fs::path root;
    test::MinisignKey key;
    PublicKey public_key;
    fs::path archive_path;
    std::set<std::string> before;
};

TEST_F(Install, ReplacesTheBundleAndRemovesTheOldOne) {
    // A folder only the old bundle has; it must be gone afterwards, so the swap replaces the
    // bundle rather than merging into it.
    fs::create_directories(root / "Velomar.app" / "old-only");
    const auto done = install(test::bundle_entries("version B"));
    ASSERT_TRUE(done) << done.error();
    const fs::path bundle = root / "Velomar.app";
    EXPECT_EQ(test::read_text(bundle / "velomar"), "#!/bin/sh\necho version B\n");
    EXPECT_TRUE(fs::status(bundle / "velomar").permissions() == fs::perms(0755));
    EXPECT_EQ(fs::read_symlink(bundle / "current"), "lib/data.txt");
    EXPECT_EQ(test::read_text(bundle / "current"), "data version B");
    EXPECT_FALSE(fs::exists(bundle / "old-only"));
    // Nothing beside the bundle is left behind.
    EXPECT_EQ(listing(root),
              (std::set<std::string>{"Velomar.app", "Velomar.app/velomar", "Velomar.app/lib",
                                     "Velomar.app/current", "Velomar.app/lib/data.txt"}));
}

TEST_F(Install, NothingIsUnpackedWhenTheSignatureFails) {
    test::write_archive(archive_path, test::bundle_entries("version B"));
    before = listing(dir.path);
    const auto other = test::make_key();
    // The same archive, signed with a fresh key instead of the trusted one.
    const auto done = install_signed_as(test::sign_file(other, archive_path, true));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "The update is signed with another key.");
    expect_untouched();
}

// A member path of `depth` components, the bundle folder and `last` included.
std::string deep_path(int depth, const std::string& last) {
    // For depth 4 and "f" the loop adds "d/" twice: "<bundle>/d/d/f", four components.
    std::string path = "Velomar.app/";
    for (int i = 2; i < depth; ++i) {
        path += "d/";
    }
    return path + last;
}

// name becomes the test's name, extra is appended to a valid bundle, and error is the exact text
// expected.
struct BadArchive {
    const char* name;
    std::vector<ArchiveEntry> extra;
    std::string error;
};

class InstallRefusal : public Install, public ::testing::WithParamInterface<BadArchive> {};

TEST_P(InstallRefusal, FailsAndLeavesEverythingAsItWas) {
    auto entries = test::bundle_entries("version B");
    for (const auto& entry : GetParam().extra) {
        entries.push_back(entry);
    }
    // The bounds here are 1 MiB and 100 entries, so the size rows need only 2 MiB entries.
    const auto done = install(entries, {.max_bytes = 1 << 20, .max_entries = 100});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), GetParam().error);
    expect_untouched();
}

using Kind = ArchiveEntry::Kind;

// Each row adds entries to a valid bundle that on their own would install, so the refusal comes
// from the row alone; the size rows declare 2 << 20, that is 2 MiB, against the 1 MiB bound, and
// the depth row uses 33 components against 32.
INSTANTIATE_TEST_SUITE_P(
    Table, InstallRefusal,
    ::testing::Values(
        BadArchive{"traversal",
                   {test::file("Velomar.app/../../evil", "x")},
                   "The update archive holds a path outside Velomar.app: "
                   "\"Velomar.app/../../evil\"."},
        BadArchive{"absolute",
                   {test::file("/tmp/velomar-evil", "x")},
                   "The update archive holds a path outside Velomar.app: \"/tmp/velomar-evil\"."},
        BadArchive{"another top folder",
                   {test::file("Other.app/x", "x")},
                   "The update archive holds a path outside Velomar.app: \"Other.app/x\"."},
        BadArchive{"absolute symlink",
                   {test::symlink("Velomar.app/passwd", "/etc/passwd")},
                   "The update archive holds a link that leaves Velomar.app: "
                   "\"Velomar.app/passwd\"."},
        BadArchive{"symlink climbing out",
                   {test::symlink("Velomar.app/lib/up", "../../..")},
                   "The update archive holds a link that leaves Velomar.app: "
                   "\"Velomar.app/lib/up\"."},
        // Lexically inside, but ".." after a link would climb from where the link points.
        BadArchive{"symlink through a link",
                   {test::symlink("Velomar.app/lib/top", ".."),
                    test::symlink("Velomar.app/lib/out", "top/../..")},
                   "The update archive holds a link that leaves Velomar.app: "
                   "\"Velomar.app/lib/out\"."},
        BadArchive{"hard link out",
                   {test::hardlink("Velomar.app/passwd", "/etc/passwd")},
                   "The update archive holds a link that leaves Velomar.app: "
                   "\"Velomar.app/passwd\"."},
        BadArchive{"hard link climbing",
                   {test::hardlink("Velomar.app/x", "Velomar.app/../../y")},
                   "The update archive holds a link that leaves Velomar.app: \"Velomar.app/x\"."},
        BadArchive{"fifo",
                   {test::special(Kind::Fifo, "Velomar.app/pipe")},
                   "The update archive holds a special file: \"Velomar.app/pipe\"."},
        BadArchive{"device",
                   {test::special(Kind::CharDevice, "Velomar.app/null")},
                   "The update archive holds a special file: \"Velomar.app/null\"."},
        BadArchive{"over the size bound",
                   {ArchiveEntry{Kind::File, "Velomar.app/big", "", 0644, 2 << 20}},
                   "The update archive unpacks larger than allowed."},
        // pax lets a hard link carry data, written into the file it links to.
        BadArchive{"hard link carrying data over the bound",
                   {ArchiveEntry{Kind::Hardlink, "Velomar.app/big", "Velomar.app/lib/data.txt",
                                 0644, 2 << 20}},
                   "The update archive unpacks larger than allowed."},
        // Inside where it lies; a hard link of it one folder up climbs out of the bundle.
        BadArchive{"hard link to a climbing link",
                   {test::folder("Velomar.app/lib/deep"),
                    test::symlink("Velomar.app/lib/deep/up", "../../x"),
                    test::hardlink("Velomar.app/up", "Velomar.app/lib/deep/up")},
                   "The update archive holds a link that leaves Velomar.app: \"Velomar.app/up\"."},
        // Each of the next three leaves a link on disk that climbs from a real folder `lnk` (or
        // `a`) as if it stood in d1/d2, and so out of the bundle, should libarchive make a real
        // folder where a link was.
        BadArchive{"file through an unpacked link",
                   {test::symlink("Velomar.app/lnk", "d1/d2"), test::file("Velomar.app/lnk/f", "x"),
                    test::symlink("Velomar.app/lnk/e", "../../x")},
                   "The update archive holds a path through a link: \"Velomar.app/lnk/f\"."},
        BadArchive{"hard link through an unpacked link",
                   {test::symlink("Velomar.app/lnk", "d1/d2"),
                    test::symlink("Velomar.app/d1/d2/e", "../../x"),
                    test::hardlink("Velomar.app/lnk/e", "Velomar.app/d1/d2/e")},
                   "The update archive holds a path through a link: \"Velomar.app/lnk/e\"."},
        BadArchive{"folder replaced by a link",
                   {test::folder("Velomar.app/a"), test::symlink("Velomar.app/a", "d1/d2"),
                    test::symlink("Velomar.app/a/e", "../../x")},
                   "The update archive replaces something it unpacked: \"Velomar.app/a\"."},
        BadArchive{"deeper than the bound",
                   {test::file(deep_path(33, "f"), "x")},
                   "The update archive holds a path deeper than 32 levels."}),
    [](const auto& info) {
        std::string name = info.param.name;
        // Test names must be identifiers, so "another top folder" becomes "another_top_folder".
        for (auto& c : name) {
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

// What a real bundle may hold: links inside it (to a folder, climbing to a sibling, a hard link),
// a folder named again after what it holds, a file given again, paths at the depth bound.
TEST_F(Install, LinksThatStayInsideInstall) {
    // Added: a link to a folder, links climbing to a sibling and to the bundle root, a hard link,
    // a folder given twice, a file given again and a path at exactly 32 levels.
    auto entries = test::bundle_entries("version B");
    for (auto entry : {test::folder("Velomar.app/lib/sub"),
                       test::symlink("Velomar.app/lib/sub/up", "../data.txt"),
                       test::symlink("Velomar.app/libs", "lib"),
                       test::symlink("Velomar.app/lib/sub/top", "../.."),
                       test::hardlink("Velomar.app/lib/copy", "Velomar.app/lib/data.txt"),
                       test::folder("Velomar.app/lib"), test::file("Velomar.app/lib/data.txt", "2"),
                       test::file(deep_path(32, "f"), "deep")}) {
        entries.push_back(entry);
    }
    const auto done = install(entries);
    ASSERT_TRUE(done) << done.error();
    const fs::path bundle = root / "Velomar.app";
    // libs/sub/up resolves to lib/data.txt, which holds "2" from the later entry that gives the
    // file again.
    EXPECT_EQ(test::read_text(bundle / "libs" / "sub" / "up"), "2");
    // sub/top leads back to the bundle root; the hard link keeps the earlier text, so the later
    // data.txt entry was written as a new file rather than into the linked one.
    EXPECT_EQ(test::read_text(bundle / "lib" / "sub" / "top" / "lib" / "copy"), "data version B");
    // The deep file lands under root at the full 32-level path.
    EXPECT_EQ(test::read_text(root / deep_path(32, "f")), "deep");
}

// Thousands of entries thousands of folders deep: refused at the first, not checked for minutes
// while the update lock is held.
TEST_F(Install, AnArchiveOfVeryDeepPathsIsRefused) {
    auto entries = test::bundle_entries("version B");
    // 2000 entries at depth 2000 against a bound of 32, which the first deep entry already breaks.
    for (int i = 0; i < 2000; ++i) {
        entries.push_back(test::file(deep_path(2000, "f" + std::to_string(i)), ""));
    }
    const auto done = install(entries);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "The update archive holds a path deeper than 32 levels.");
    expect_untouched();
}

TEST_F(Install, AnArchiveWithoutTheLauncherIsRefused) {
    // Without the launcher file this archive holds only a folder and a stray file.
    const auto done = install({test::folder("Velomar.app"), test::file("Velomar.app/x", "x")});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "The update archive holds no Velomar.app/velomar.");
    expect_untouched();
}

TEST_F(Install, ALauncherThatIsNotExecutableIsRefused) {
    // The launcher entry is given no execute bits.
    const auto done =
        install({test::folder("Velomar.app"), test::file("Velomar.app/velomar", "x")});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "The update archive's Velomar.app/velomar is not executable.");
    expect_untouched();
}

// Folders and programs 0755, other files 0644, whatever the archive says: nothing another user
// could change, nothing set-id.
TEST_F(Install, ModesAreNormalised) {
    auto entries = test::bundle_entries("version B");
    entries.push_back(test::file("Velomar.app/open", "x", 0777));
    entries.push_back(test::file("Velomar.app/shared", "x", 0666));
    entries.push_back(test::file("Velomar.app/setuid", "x", 04755));
    entries.push_back(test::file("Velomar.app/private", "x", 0600));
    entries.push_back(ArchiveEntry{Kind::Folder, "Velomar.app/tmp", "", 01777, 0});
    entries.push_back(ArchiveEntry{Kind::Folder, "Velomar.app/locked", "", 0500, 0});
    const auto done = install(entries);
    ASSERT_TRUE(done) << done.error();
    const fs::path bundle = root / "Velomar.app";
    // "" is the bundle folder itself; 0777 becomes 0755, 0666 and 0600 become 0644, 04755 loses
    // its set-id bit, and folders at 01777 and 0500 both become 0755.
    const std::vector<std::pair<const char*, unsigned>> expected = {
        {"", 0755},     {"velomar", 0755}, {"lib", 0755},    {"lib/data.txt", 0644},
        {"open", 0755}, {"shared", 0644},  {"setuid", 0755}, {"private", 0644},
        {"tmp", 0755},  {"locked", 0755}};
    for (const auto& [name, mode] : expected) {
        struct stat info {};
        ASSERT_EQ(lstat((bundle / name).c_str(), &info), 0) << name;
        EXPECT_EQ(info.st_mode & 07777, mode) << name;
    }
}

// The manifest is not signed: an older signed archive offered as a newer version is refused by
// the version its signature names (as make-update.sh writes it).
TEST_F(Install, AReplayedArchiveIsRefusedByItsSignedVersion) {
    test::write_archive(archive_path, test::bundle_entries("version B"));
    before = listing(dir.path);
    // One archive, signed three times with different trusted comments: an older version, a
    // pre-release of the offered version, and no version at all.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"file:Velomar.app.tar.gz version:1.9.0",
         "The update's signature is for version 1.9.0, not 2.0.0."},
        {"file:Velomar.app.tar.gz version:2.0.0-rc.1",
         "The update's signature is for version 2.0.0-rc.1, not 2.0.0."},
        {"timestamp:0\tfile:update.tar.gz", "The update's signature names no version."}};
    for (const auto& [comment, error] : cases) {
        const auto done = install_signed_as(test::sign_file(key, archive_path, true, comment));
        ASSERT_FALSE(done) << comment;
        EXPECT_EQ(done.error(), error);
        expect_untouched();
    }
}

TEST_F(Install, ATruncatedArchiveIsRefusedBeforeUnpacking) {
    test::write_archive(archive_path, test::bundle_entries("version B"));
    const std::string signature = test::sign_file(key, archive_path, true);
    const std::string content = test::read_text(archive_path);
    // Ten bytes are cut after signing, so the archive fails the signature check before anything is
    // unpacked.
    test::write_text(archive_path, content.substr(0, content.size() - 10));
    before = listing(dir.path);
    const auto done = install_signed_as(signature);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "The update's signature does not match the archive.");
    expect_untouched();
}

// An unprivileged user cannot write the folder; as root the test runs the install as "nobody".
TEST_F(Install, AnUnwritableBundleFolderFailsClearlyAndChangesNothing) {
    test::write_archive(archive_path, test::bundle_entries("version B"));
    const std::string signature = test::sign_file(key, archive_path, true);
    // root becomes 0555 while dir.path and the archive stay readable, so the unprivileged child
    // can read the archive but cannot create anything in the bundle's folder.
    fs::permissions(root, fs::perms(0555));
    fs::permissions(dir.path, fs::perms(0755));
    fs::permissions(archive_path, fs::perms(0644));
    before = listing(dir.path);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    if (child == 0) {
        // As root the child drops to gid and uid 65534, exiting with 3 if it cannot, and the
        // parent then fails on the exit status.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(3);
        }
        const auto done = install_signed_as(signature);
        const std::string text = done ? "ok" : done.error();
        (void)!write(pipe_fds[1], text.data(), text.size());
        _exit(0);
    }
    // The parent closes its write end first, or the read loop below would never see end of file.
    close(pipe_fds[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The expected folder is canonical, as take resolves it.
    EXPECT_EQ(text, "Cannot write to the folder of the application (" +
                        fs::canonical(root).string() + "): Permission denied.");
    // Write access comes back so the temporary folder can be removed.
    fs::permissions(root, fs::perms(0755));
    expect_untouched();
}

} // namespace
} // namespace velomar::host::updater

namespace velomar::host::updater {
namespace {

// scripts/make-update.sh, with a key pair made by minisign for this run: its manifest offers
// the version, and its archive verifies and installs.
TEST(MakeUpdateScript, ItsUpdateVerifiesAndInstalls) {
    // The test needs the minisign tool and is skipped without it.
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "minisign is not installed";
    }
    test::TempDir dir;
    const fs::path built = dir.path / "build" / "Velomar.app";
    fs::create_directories(built / "lib");
    test::write_text(built / "velomar", "version B");
    fs::permissions(built / "velomar", fs::perms(0755));
    test::write_text(built / "lib" / "data", "B");
    const fs::path running = dir.path / "apps" / "Velomar.app";
    fs::create_directories(running);
    test::write_text(running / "velomar", "version A");
    const std::string quiet = " </dev/null >/dev/null 2>&1";
    const fs::path pub = dir.path / "key.pub", sec = dir.path / "key.sec";
    // -G makes a key pair and -W leaves the secret key without a password, so the script can sign
    // unattended.
    ASSERT_EQ(
        std::system(("minisign -G -W -p " + pub.string() + " -s " + sec.string() + quiet).c_str()),
        0);
    const std::string script = std::string(VELOMAR_SOURCE_DIR) + "/scripts/make-update.sh";
    ASSERT_EQ(std::system((script + " --bundle " + built.string() + " --key " + sec.string() +
                           " --unencrypted --version 1.15.0 --notes 'New things'" +
                           " --url https://updates.example/Velomar.app.tar.gz --out " +
                           (dir.path / "out").string() + quiet)
                              .c_str()),
              0);
    // The manifest the script wrote must offer 1.15.0 over 1.14.5 with the given notes and
    // address.
    const auto offer =
        read_manifest(test::read_text(dir.path / "out" / "latest.json"), "1.14.5", false);
    ASSERT_TRUE(offer) << offer.error();
    ASSERT_TRUE(offer->has_value());
    EXPECT_EQ(offer.value()->version, "1.15.0");
    EXPECT_EQ(offer.value()->notes, "New things");
    EXPECT_EQ(offer.value()->url, "https://updates.example/Velomar.app.tar.gz");
    // The key setting takes the public key file's text in base64.
    const auto key = read_public_key(test::base64_of(test::read_text(pub)));
    const auto signature = read_signature(offer.value()->signature);
    ASSERT_TRUE(key && signature);
    const int fd = open((dir.path / "out" / "Velomar.app.tar.gz").c_str(), O_RDONLY);
    // The version given here matches the one passed to the script, which its signature names.
    const auto done =
        install_update(fd, signature.value(), key.value(), {running, "velomar", "1.15.0", {}});
    close(fd);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(test::read_text(running / "velomar"), "version B");
    EXPECT_EQ(test::read_text(running / "lib" / "data"), "B");
}

// A process killed while it downloaded or installed leaves its scratch file and folder beside
// the bundle; the next download clears them and nothing else.
TEST_F(Install, ANewDownloadClearsWhatAKilledUpdateLeftBesideTheBundle) {
    // Six characters after the dash, as a killed job's scratch names have.
    test::write_text(root / ".Velomar.app.download-Ab12Cd", "half an archive");
    fs::create_directories(root / ".Velomar.app.update-Xy34Zw" / "Velomar.app");
    test::write_text(root / ".Velomar.app.update-Xy34Zw" / "Velomar.app" / "velomar", "half B");
    // Kept: five and seven characters after the dash, another app's scratch name, and an unrelated
    // file.
    const std::set<std::string> kept = {".Velomar.app.update-notes",
                                        ".Velomar.app.download-1234567", ".Other.app.update-Ab12Cd",
                                        "notes.txt"};
    for (const auto& name : kept) {
        test::write_text(root / name, "not ours");
    }
    // A link under a scratch name goes, and what it points to (the bundle's folder) stays.
    fs::create_directory_symlink(root, root / ".Velomar.app.update-Link12");
    // The old bundle that a swap without exchange kept aside, once the bundle is back.
    fs::create_directories(root / ".Velomar.app.previous");
    // A folder made read-only goes too.
    fs::create_directories(root / ".Velomar.app.update-RdOnly" / "Velomar.app" / "lib");
    // The bundle copy inside is 0555, so only remove_tree's chmod lets its lib folder be removed.
    fs::permissions(root / ".Velomar.app.update-RdOnly" / "Velomar.app", fs::perms(0555));

    // Taking the lock is what clears the leftovers, before the new download file exists.
    auto lock = UpdateLock::take(root / "Velomar.app");
    ASSERT_TRUE(lock) << lock.error();
    auto file = DownloadFile::create(lock.value());
    ASSERT_TRUE(file) << file.error();

    std::set<std::string> expected = kept;
    // Besides what was kept, only the bundle, its launcher, the lock file and the new download
    // file remain.
    expected.insert({"Velomar.app", "Velomar.app/velomar", ".Velomar.app.lock",
                     file->path().filename().string()});
    EXPECT_EQ(listing(root), expected);
    EXPECT_EQ(test::read_text(root / "Velomar.app" / "velomar"), "version A");
}

} // namespace
} // namespace velomar::host::updater
