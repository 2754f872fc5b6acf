// Session storage over the real file system and the engine's Keychain functions, against a
// private gnome-keyring per test process (or no secret service at all).
#include "keychain_test_keyring.hpp"
#include "c_text.hpp"
#include "mirvo_capture.h"
#include "session_storage.hpp"

#include <array>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mirvo::plugin {
namespace {

using velomar_test::PrivateKeyring;
namespace fs = std::filesystem;

// kSession's name and org hold non-ASCII text, quotes and a slash to exercise escaping. kOther
// differs in every field, so a test can tell which copy answered.
const StoredSession kSession{"vm_secret-token-1", "Åsa \"Q\" Lind", "Org/Unit", "sv"};
const StoredSession kOther{"vm_secret-token-2", "Bo", "Other", "en"};

// Reads the engine's Keychain copy through an 8192-byte buffer. The text ends at the first NUL, so
// an empty Keychain gives "" and a longer text arrives cut.
std::string keychain_text() {
    std::array<char, 8192> out{};
    std::array<char, 1024> err{};
    EXPECT_EQ(mirvo_keychain_load(out.data(), out.size(), err.data(), err.size()), 0);
    return out.data();
}

// A failed ASSERT here returns only from this helper, not from the calling test, and prints the
// engine's error text.
void put_keychain(const std::string& text) {
    std::array<char, 1024> err{};
    ASSERT_EQ(mirvo_keychain_store(text.c_str(), err.data(), err.size()), 0) << err.data();
}

// mkdtemp creates a uniquely named folder that only its owner can use.
struct TempDir {
    TempDir() {
        char pattern[] = "/tmp/velomar-session.XXXXXX";
        root = ::mkdtemp(pattern);
    }
    // Owner permissions are put back on the root before removal, and errors are ignored, so
    // cleanup never throws.
    ~TempDir() {
        std::error_code ignored;
        fs::permissions(root, fs::perms::owner_all, ignored);
        fs::remove_all(root, ignored);
    }
    fs::path root;
};

std::string file_text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The data folder is not created up front. The lookup hands its path, with an empty error, to the
// code under test, which must make the folder itself.
struct SessionStorage : ::testing::Test {
    TempDir temp;
    fs::path data = temp.root / "share" / "com.velomar.mirvo";
    fs::path file = data / kSessionFileName;
    AppDataDirLookup app_data_dir = [this] {
        return AppDataDir{data, {}};
    };

    // The mode is set after writing because the mode a new file gets from ofstream depends on the
    // umask.
    void write_file(const std::string& bytes,
                    fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
        fs::create_directories(data);
        std::ofstream(file, std::ios::binary) << bytes;
        fs::permissions(file, mode);
    }
    std::string file_text() const {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The mask keeps the permission bits plus setuid, setgid and sticky while dropping the file
    // type, so results compare directly with 0600. A failed stat leaves 0.
    unsigned file_mode() const {
        struct stat info {};
        ::stat(file.c_str(), &info);
        return info.st_mode & 07777;
    }
};

// Every test on this fixture runs against its own private keyring, created after the base
// fixture's members.
struct WithKeyring : SessionStorage {
    PrivateKeyring keyring;
};

TEST(StoredSessionText, ReaderAcceptsTheObjectAndTheFourTextArrayOnly) {
    const StoredSession abcd{"a", "b", "c", "d"};
    struct Case {
        const char* text;
        std::optional<StoredSession> session;
    };
    const Case cases[] = {
        {R"({"token":"a","name":"b","org":"c","locale":"d"})", abcd},
        {R"( {"locale":"d","org":"c","name":"b","token":"a"} )", abcd},
        {"\n\t[\"a\",\"b\",\"c\",\"d\"]\r\n", abcd},
        {R"({"token":"a","name":"b","org":"c","locale":"d","x":{"y":[1,{"z":null}]},"n":2})", abcd},
        {R"({"\u0074oken":"a","name":"b","org":"c","locale":"d"})", abcd},
        {R"({"token":"","name":"","org":"","locale":""})", StoredSession{}},
        {R"({"token":"a","name":"b","org":"c"})", std::nullopt},
        {R"({"Token":"a","name":"b","org":"c","locale":"d"})", std::nullopt},
        {R"({"token":"a","name":1,"org":"c","locale":"d"})", std::nullopt},
        {R"({"token":"a","name":null,"org":"c","locale":"d"})", std::nullopt},
        {R"({"token":["a"],"name":"b","org":"c","locale":"d"})", std::nullopt},
        {R"({"token":"a","name":"b","org":"c","locale":"d","token":"a"})", std::nullopt},
        {R"({"token":"a","name":"b","org":"c","locale":"d","x":{"k":1,"k":2}})", std::nullopt},
        {R"(["a","b","c"])", std::nullopt},
        {R"(["a","b","c","d","e"])", std::nullopt},
        {R"(["a","b","c",4])", std::nullopt},
        {R"(["a","b","c",["d"]])", std::nullopt},
        {R"({})", std::nullopt},
        {"null", std::nullopt},
        {R"("a")", std::nullopt},
        {"7", std::nullopt},
        {"", std::nullopt},
        {R"({"token":"a","name":"b","org":"c","locale":"d"} x)", std::nullopt},
        {R"({"token":"a","name":"b","org":"c","locale":"d"}{})", std::nullopt},
        {R"({"token":"a","name":"b","org":"c","locale":"d")", std::nullopt},
        {"{\"token\":\"\xFF\",\"name\":\"b\",\"org\":\"c\",\"locale\":\"d\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_stored_session(c.text), c.session) << c.text;
    }
}

// Keys always come out as token, name, org, locale. Control characters and NUL are escaped, so the
// text holds no raw line break or NUL, yet reading it back restores all four fields exactly.
TEST(StoredSessionText, WriterUsesTheFixedKeyOrderAndEscapesAsJsonRequires) {
    EXPECT_EQ(write_stored_session({"t", "n", "o", "l"}),
              R"({"token":"t","name":"n","org":"o","locale":"l"})");
    const StoredSession tricky{"a\"b\\c", "line\nbreak\t\x01", "Åsa/ü", std::string("n\0l", 3)};
    const std::string text = write_stored_session(tricky);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_EQ(read_stored_session(text), tricky);
}

// Works on an already parsed value with the same shape rules as the text reader: a four-key object
// with extras ignored, or a four-string array. A plain string and null give nullopt.
TEST(StoredSessionText, TheArgumentTakesTheFourFieldsOfAnObjectOrAnArray) {
    using nlohmann::json;
    EXPECT_EQ(stored_session_from_json(json{
                  {"locale", "l"}, {"extra", {1, 2}}, {"org", "o"}, {"name", "n"}, {"token", "t"}}),
              (StoredSession{"t", "n", "o", "l"}));
    EXPECT_EQ(stored_session_from_json(json{"t", "n", "o", "l"}),
              (StoredSession{"t", "n", "o", "l"}));
    EXPECT_EQ(stored_session_from_json(json{{"token", "t"}, {"name", "n"}, {"org", "o"}}),
              std::nullopt);
    EXPECT_EQ(
        stored_session_from_json(json{{"token", "t"}, {"name", 1}, {"org", "o"}, {"locale", "l"}}),
        std::nullopt);
    EXPECT_EQ(stored_session_from_json(json{"t", "n", "o"}), std::nullopt);
    EXPECT_EQ(stored_session_from_json(json("t")), std::nullopt);
    EXPECT_EQ(stored_session_from_json(json()), std::nullopt);
}

// read_c_buffer stops at the first NUL or at the capacity, and replaces cut or invalid UTF-8 with
// the replacement character EF BF BD. In the first case there is no NUL, so both bytes are read,
// and the lone lead byte is replaced.
TEST(SessionSupport, BuffersAndCStrings) {
    const char cut[] = {'a', '\xC3'};
    EXPECT_EQ(read_c_buffer(cut, 2), "a\xEF\xBF\xBD") << "no NUL: the whole capacity";
    const char text[] = {'h', 'i', '\0', 'x'};
    EXPECT_EQ(read_c_buffer(text, 4), "hi");
    EXPECT_EQ(read_c_buffer("\xE2\x82\xAC\xFF", 4), "\xE2\x82\xAC\xEF\xBF\xBD");

    // to_c_string refuses any embedded NUL and names its byte position: "ab\0c" fails at position
    // 2.
    EXPECT_EQ(to_c_string("abc").value(), "abc");
    const auto refused = to_c_string(std::string("ab\0c", 4));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "nul byte found in provided data at position: 2");

    // The validator must reject an overlong form, a surrogate and a sequence cut short, not only
    // bytes that can never appear.
    EXPECT_TRUE(is_valid_utf8("Åsa €"));
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80")) << "a surrogate";
    EXPECT_FALSE(is_valid_utf8("\xE2\x82"));
}

// A store writes the file with exactly the writer's text and mode 0600, then puts the same text in
// the Keychain, and a load returns the session.
TEST_F(WithKeyring, StoreWritesTheFileFirstWithMode0600AndTheKeychainToo) {
    ASSERT_EQ(store_session(app_data_dir, kSession), std::nullopt);
    EXPECT_EQ(file_text(), write_stored_session(kSession)) << "no line end";
    EXPECT_EQ(file_mode(), 0600u);
    EXPECT_EQ(keychain_text(), write_stored_session(kSession));
    EXPECT_EQ(load_session(app_data_dir), kSession);
}

// A file first made 0644 must come out 0600 after a rewrite, not keep the mode it had.
TEST_F(WithKeyring, AFileLeftWithMode0644IsNarrowedByTheNextWrite) {
    write_file("old", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                          fs::perms::others_read);
    ASSERT_EQ(file_mode(), 0644u);
    ASSERT_EQ(write_session_file(app_data_dir, kSession), std::nullopt);
    EXPECT_EQ(file_mode(), 0600u);
    EXPECT_EQ(file_text(), write_stored_session(kSession));
}

// Under umask 0 a default create would give 0666, so the 0600 result shows the code sets the mode
// itself. The umask is restored before the ASSERT.
TEST_F(WithKeyring, AFileCreatedUnderAnOpenUmaskIsStill0600) {
    const mode_t previous = ::umask(0);
    const auto failure = write_session_file(app_data_dir, kSession);
    ::umask(previous);
    ASSERT_EQ(failure, std::nullopt);
    EXPECT_EQ(file_mode(), 0600u);
}

// When both copies parse, the Keychain's session is returned and the file is rewritten to match
// it.
TEST_F(WithKeyring, TheKeychainSessionWinsAndRewritesTheFile) {
    write_file(write_stored_session(kOther));
    put_keychain(write_stored_session(kSession));
    EXPECT_EQ(load_session(app_data_dir), kSession);
    EXPECT_EQ(file_text(), write_stored_session(kSession));
}

// Keychain texts that are not a session make the load fall back to the file. The spaced array must
// stay byte for byte, which shows the file is not rewritten in this case.
TEST_F(WithKeyring, AnUnusableKeychainTextFallsBackToTheFileWithoutRewritingIt) {
    const std::string spaced = "[ \"t\", \"n\", \"o\", \"l\" ]";
    write_file(spaced);
    for (const std::string text : {"{}", "null", "not json"}) {
        put_keychain(text);
        EXPECT_EQ(load_session(app_data_dir), (StoredSession{"t", "n", "o", "l"})) << text;
        EXPECT_EQ(file_text(), spaced) << text;
    }
}

// keychain loads use an 8192-byte buffer, so at most 8191 bytes plus the NUL arrive. The huge
// session's text is longer, arrives cut, fails to parse, and the file answers unchanged.
TEST_F(WithKeyring, AKeychainTextLongerThan8191BytesArrivesCutAndTheFileAnswers) {
    write_file(write_stored_session(kOther));
    const StoredSession huge{"vm_t", std::string(8200, 'x'), "o", "l"};
    put_keychain(write_stored_session(huge));
    EXPECT_EQ(load_session(app_data_dir), kOther);
    EXPECT_EQ(file_text(), write_stored_session(kOther));
}

// A session found only in the file is returned but not copied into the Keychain. Storing it later
// drops the extra key and writes the keys in the fixed order.
TEST_F(WithKeyring, TheFileAloneLoadsButIsNotCopiedIntoTheKeychain) {
    write_file(R"({"org":"o","token":"t","name":"n","locale":"l","extra":true})");
    EXPECT_EQ(load_session(app_data_dir), (StoredSession{"t", "n", "o", "l"}));
    EXPECT_EQ(keychain_text(), "");
    ASSERT_EQ(store_session(app_data_dir, *load_session(app_data_dir)), std::nullopt);
    EXPECT_EQ(file_text(), R"({"token":"t","name":"n","org":"o","locale":"l"})");
}

// Each case overwrites the same file, so every row is judged on its own bytes. Missing and
// directory paths are checked last, once the rows are done.
TEST_F(WithKeyring, FilesThatDoNotHoldASessionLoadAsNull) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"not UTF-8", "{\"token\":\"t\",\"name\":\"\xC3\x28\",\"org\":\"o\",\"locale\":\"l\"}"},
        {"not UTF-8 outside the strings",
         "\xFF{\"token\":\"t\",\"name\":\"n\",\"org\":\"o\",\"locale\":\"l\"}"},
        {"a repeated key", R"({"token":"t","name":"n","org":"o","locale":"l","name":"m"})"},
        {"no locale", R"({"token":"t","name":"n","org":"o"})"},
        {"a number for name", R"({"token":"t","name":3,"org":"o","locale":"l"})"},
        {"another shape", R"({"session":{"token":"t","name":"n","org":"o","locale":"l"}})"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        write_file(c.bytes);
        EXPECT_EQ(load_session(app_data_dir), std::nullopt) << c.what;
    }
    fs::remove(file);
    EXPECT_EQ(load_session(app_data_dir), std::nullopt) << "missing";
    fs::create_directories(file);
    EXPECT_EQ(load_session(app_data_dir), std::nullopt) << "a folder";
}

// An all-empty session still counts as a session in both copies. With the file removed, the
// Keychain alone answers, and that load writes the file again.
TEST_F(WithKeyring, EmptyTextsInAllFieldsRoundTrip) {
    ASSERT_EQ(store_session(app_data_dir, StoredSession{}), std::nullopt);
    EXPECT_EQ(load_session(app_data_dir), StoredSession{});
    fs::remove(file);
    EXPECT_EQ(load_session(app_data_dir), StoredSession{}) << "from the Keychain alone";
    EXPECT_TRUE(fs::exists(file)) << "which rewrote the file";
}

// A folder where the file belongs makes the store fail with the EISDIR text before the Keychain is
// touched, so kOther stays there and still answers loads.
TEST_F(WithKeyring, AFolderWhereTheFileBelongsFailsTheStoreAndLeavesTheKeychain) {
    put_keychain(write_stored_session(kOther));
    fs::create_directories(file);
    const auto failure = store_session(app_data_dir, kSession);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, std::system_category().message(EISDIR));
    EXPECT_EQ(keychain_text(), write_stored_session(kOther));
    EXPECT_EQ(load_session(app_data_dir), kOther) << "the file cannot be written, still answered";
}

// A lookup that names no folder ends the store with the host's own text, and the Keychain stays
// empty. When the data folder cannot be created, the failure text must not contain the token.
TEST_F(WithKeyring, TheHostsOrTheSystemsFailureToNameTheFolderEndsTheStore) {
    const AppDataDirLookup no_folder = [] {
        return AppDataDir{std::nullopt, "no app data dir"};
    };
    EXPECT_EQ(store_session(no_folder, kSession), "no app data dir");
    EXPECT_EQ(keychain_text(), "");
    EXPECT_EQ(load_session(no_folder), std::nullopt);

    fs::create_directories(data.parent_path());
    std::ofstream(data) << "a file where the folder belongs";
    const auto failure = store_session(app_data_dir, kSession);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->find(kSession.token), std::string::npos);
    EXPECT_EQ(keychain_text(), "");
}

// With the keyring locked, store and clear still report success, because the file alone carries
// the session and is removed by clear.
TEST_F(WithKeyring, ALockedKeyringRefusesTheStoreButTheFileServesTheLoad) {
    keyring.lockLogin();
    EXPECT_EQ(store_session(app_data_dir, kSession), std::nullopt);
    EXPECT_EQ(file_text(), write_stored_session(kSession));
    EXPECT_EQ(load_session(app_data_dir), kSession);
    EXPECT_EQ(clear_session(app_data_dir), std::nullopt);
    EXPECT_FALSE(fs::exists(file));
}

// After the keyring stops, a store still succeeds through the file. The next load returns the new
// session from the file, not the one stored earlier.
TEST_F(WithKeyring, AKeyringThatVanishesBetweenCallsLeavesTheFile) {
    ASSERT_EQ(store_session(app_data_dir, kOther), std::nullopt);
    keyring.stopKeyring();
    EXPECT_EQ(store_session(app_data_dir, kSession), std::nullopt);
    EXPECT_EQ(file_text(), write_stored_session(kSession));
    EXPECT_EQ(load_session(app_data_dir), kSession);
}

// Clear removes the file and empties the Keychain, and a second clear with neither copy present
// still succeeds.
TEST_F(WithKeyring, ClearRemovesBothCopies) {
    ASSERT_EQ(store_session(app_data_dir, kSession), std::nullopt);
    EXPECT_EQ(clear_session(app_data_dir), std::nullopt);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(keychain_text(), "");
    EXPECT_EQ(load_session(app_data_dir), std::nullopt);
    EXPECT_EQ(clear_session(app_data_dir), std::nullopt) << "with neither copy";
}

// Clear empties the Keychain first. The folder at the file's path then fails the file removal with
// the EISDIR text and is left in place.
TEST_F(WithKeyring, ClearFailsOnAFolderAfterClearingTheKeychain) {
    put_keychain(write_stored_session(kSession));
    fs::create_directories(file);
    const auto failure = clear_session(app_data_dir);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, std::system_category().message(EISDIR));
    EXPECT_EQ(keychain_text(), "");
    EXPECT_TRUE(fs::is_directory(file));
}

// Pointing the bus address at a path that does not exist makes every Keychain call fail, so only
// the file carries the session.
TEST_F(SessionStorage, WithoutASessionBusTheFileCarriesTheSession) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velomar-no-bus", 1);
    EXPECT_EQ(store_session(app_data_dir, kSession), std::nullopt);
    EXPECT_EQ(load_session(app_data_dir), kSession);
    EXPECT_EQ(clear_session(app_data_dir), std::nullopt);
    EXPECT_EQ(load_session(app_data_dir), std::nullopt);
}

// A bus with no secret service behaves like a missing bus: the file alone stores and loads the
// session.
TEST_F(SessionStorage, WithoutASecretServiceTheFileCarriesTheSession) {
    PrivateKeyring bus(PrivateKeyring::Service::none);
    EXPECT_EQ(store_session(app_data_dir, kSession), std::nullopt);
    EXPECT_EQ(load_session(app_data_dir), kSession);
}

// Runs `body` in a child process that may use at most 2 GiB of address space and 10 s; true when it
// returned true. A body that hangs or runs out of memory fails the test instead of stalling it.
bool in_bounded_child(const std::function<bool()>& body) {
    // The child gets a 2 GiB address-space limit (2048 << 20 bytes) and a 10 s alarm, whose
    // SIGALRM ends it. An exception counts as false, and _exit skips exit handlers and gtest
    // teardown in the child. Death by a signal reads as false in the parent.
    const pid_t child = ::fork();
    if (child == 0) {
        const rlimit memory{2048ul << 20, 2048ul << 20};
        ::setrlimit(RLIMIT_AS, &memory);
        ::alarm(10);
        bool ok = false;
        try {
            ok = body();
        } catch (...) {
        }
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Stores sessions in a loop; the JSON texts have different lengths, so two writes that overlap
// in one file leave text that no longer parses.
void store_many(const AppDataDirLookup& app_data_dir, const StoredSession& session, int times) {
    // Calls write_session_file directly, without the Keychain, so the loop races only on the file.
    for (int i = 0; i < times; ++i) {
        EXPECT_EQ(write_session_file(app_data_dir, session), std::nullopt);
    }
}

// The link points at a 0644 file holding kOther. Load must refuse the link. Write must put a
// regular 0600 file in its place and leave the target's text and mode unchanged.
TEST_F(SessionStorage, ASymlinkAtThePathIsReplacedNeverFollowed) {
    const fs::path victim = temp.root / "victim";
    std::ofstream(victim) << write_stored_session(kOther);
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    fs::create_directories(data);
    fs::create_symlink(victim, file);

    EXPECT_EQ(load_session(app_data_dir), std::nullopt) << "a link is not the session file";
    ASSERT_EQ(write_session_file(app_data_dir, kSession), std::nullopt);
    EXPECT_EQ(file_text_of(victim), write_stored_session(kOther)) << "the target is untouched";
    struct stat info {};
    ASSERT_EQ(::stat(victim.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(file_text(), write_stored_session(kSession));
    EXPECT_EQ(file_mode(), 0600u);
}

// Opening a FIFO that has no writer can block, so each check runs in a bounded child that fails
// instead of hanging. The /dev/zero link would give endless bytes, which the memory limit and the
// alarm cap.
TEST_F(SessionStorage, AFifoOrADeviceAtThePathLoadsAsNullAtOnce) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velomar-no-bus", 1);
    fs::create_directories(data);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_TRUE(in_bounded_child([&] { return !load_session(app_data_dir).has_value(); }))
        << "a FIFO without a writer";
    EXPECT_TRUE(in_bounded_child([&] {
        return !write_session_file(app_data_dir, kSession) &&
               file_text_of(file) == write_stored_session(kSession);
    })) << "a FIFO without a reader is replaced";

    fs::remove(file);
    fs::create_symlink("/dev/zero", file);
    EXPECT_TRUE(in_bounded_child([&] { return !load_session(app_data_dir).has_value(); }))
        << "a link to /dev/zero";
}

// frame is the writer's text with an empty name, 46 bytes for these fields. A name of 8146 bytes
// then makes the text exactly 8192 bytes, which loads, and 8147 makes it 8193, which does not.
TEST_F(SessionStorage, OnlyAFileOfAtMost8192BytesLoads) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velomar-no-bus", 1);
    const std::size_t frame = write_stored_session({"t", "", "o", "l"}).size();
    const StoredSession fits{"t", std::string(8192 - frame, 'n'), "o", "l"};
    const StoredSession over{"t", std::string(8193 - frame, 'n'), "o", "l"};
    write_file(write_stored_session(fits));
    EXPECT_EQ(load_session(app_data_dir), fits);
    write_file(write_stored_session(over));
    EXPECT_FALSE(load_session(app_data_dir).has_value());

    write_file(write_stored_session(kOther));
    // Writing the oversized session fails, and kOther's file must remain as it was.
    EXPECT_TRUE(write_session_file(app_data_dir, over).has_value())
        << "a session that could never load again is refused";
    EXPECT_TRUE(file_text() == write_stored_session(kOther)) << "and the old one stays";
}

// A 10-byte RLIMIT_FSIZE makes the write fail with EFBIG. SIGXFSZ is ignored so the process is not
// killed and the write returns the error instead. The old file stays whole and is the folder's
// only entry.
TEST_F(SessionStorage, AFailedWriteLeavesTheOldFileWhole) {
    write_file(write_stored_session(kOther));
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    const rlimit tiny{10, previous.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    const auto failure = write_session_file(app_data_dir, kSession);
    ::setrlimit(RLIMIT_FSIZE, &previous);
    EXPECT_EQ(failure, std::system_category().message(EFBIG));
    EXPECT_EQ(file_text(), write_stored_session(kOther));
    EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1)
        << "no scratch file is left behind";
}

// Three threads and a forked process each write one session 300 times, while a reader thread
// parses snapshots and keeps up to three that fail. Every snapshot must parse, the final file must
// hold one of the three sessions, and the folder must end with one entry.
TEST_F(SessionStorage, ConcurrentStoresNeverLeaveAFileThatDoesNotParse) {
    const std::vector<StoredSession> sessions = {
        kSession, kOther, {"vm_" + std::string(300, 'k'), "Long", "Org", "fr"}};
    ASSERT_EQ(write_session_file(app_data_dir, kOther), std::nullopt);
    // The fork comes before the reader and writer threads start, so the child copies only the main
    // thread.
    const pid_t other_process = ::fork();
    if (other_process == 0) {
        for (int i = 0; i < 300; ++i) {
            (void)write_session_file(app_data_dir, sessions[2]);
        }
        ::_exit(0);
    }
    std::atomic<bool> writing{true};
    std::vector<std::string> seen_bad;
    std::thread reader([&] {
        while (writing) {
            const std::string text = file_text_of(file);
            // seen_bad is touched only by the reader until it is joined, and keeping at most three
            // samples bounds memory during a long race.
            if (!read_stored_session(text) && seen_bad.size() < 3) {
                seen_bad.push_back(text);
            }
        }
    });
    std::vector<std::thread> writers;
    for (const auto& session : sessions) {
        writers.emplace_back(store_many, app_data_dir, session, 300);
    }
    for (auto& writer : writers) {
        writer.join();
    }
    int status = 0;
    ::waitpid(other_process, &status, 0);
    writing = false;
    reader.join();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(seen_bad, std::vector<std::string>{}) << "every read sees one whole session";
    const auto last = read_stored_session(file_text());
    ASSERT_TRUE(last.has_value());
    EXPECT_NE(std::find(sessions.begin(), sessions.end(), *last), sessions.end());
    EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1);
}

// Resolving the file's path must create the data folder as 0700 even under umask 022, which would
// otherwise give 0755.
TEST_F(SessionStorage, TheDataFolderIsCreatedForItsOwnerOnly) {
    const mode_t previous = ::umask(022);
    const auto path = session_file_path(app_data_dir);
    ::umask(previous);
    ASSERT_TRUE(path.path.has_value()) << path.error;
    struct stat info {};
    ASSERT_EQ(::stat(data.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

} // namespace
} // namespace mirvo::plugin
