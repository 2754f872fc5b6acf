// Session storage over the real file system and the engine's Keychain functions, against a
// private gnome-keyring per test process (or no secret service at all).
#include "keychain_test_keyring.hpp"
#include "c_text.hpp"
#include "mirvo_capture.h"
#include "session_storage.hpp"

#include <array>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace mirvo::plugin {
namespace {

using velomar_test::PrivateKeyring;
namespace fs = std::filesystem;

const StoredSession kSession{"vm_secret-token-1", "Åsa \"Q\" Lind", "Org/Unit", "sv"};
const StoredSession kOther{"vm_secret-token-2", "Bo", "Other", "en"};

std::string keychain_text() {
    std::array<char, 8192> out{};
    std::array<char, 1024> err{};
    EXPECT_EQ(mirvo_keychain_load(out.data(), out.size(), err.data(), err.size()), 0);
    return out.data();
}

void put_keychain(const std::string& text) {
    std::array<char, 1024> err{};
    ASSERT_EQ(mirvo_keychain_store(text.c_str(), err.data(), err.size()), 0) << err.data();
}

struct TempDir {
    TempDir() {
        char pattern[] = "/tmp/velomar-session.XXXXXX";
        root = ::mkdtemp(pattern);
    }
    ~TempDir() {
        std::error_code ignored;
        fs::permissions(root, fs::perms::owner_all, ignored);
        fs::remove_all(root, ignored);
    }
    fs::path root;
};

struct SessionStorage : ::testing::Test {
    TempDir temp;
    fs::path data = temp.root / "share" / "com.velomar.mirvo";
    fs::path file = data / kSessionFileName;
    AppDataDirLookup app_data_dir = [this] {
        return AppDataDir{data, {}};
    };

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
    unsigned file_mode() const {
        struct stat info {};
        ::stat(file.c_str(), &info);
        return info.st_mode & 07777;
    }
};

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

TEST(StoredSessionText, WriterUsesTheFixedKeyOrderAndEscapesAsJsonRequires) {
    EXPECT_EQ(write_stored_session({"t", "n", "o", "l"}),
              R"({"token":"t","name":"n","org":"o","locale":"l"})");
    const StoredSession tricky{"a\"b\\c", "line\nbreak\t\x01", "Åsa/ü", std::string("n\0l", 3)};
    const std::string text = write_stored_session(tricky);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_EQ(read_stored_session(text), tricky);
}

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

TEST(SessionSupport, BuffersAndCStrings) {
    const char cut[] = {'a', '\xC3'};
    EXPECT_EQ(read_c_buffer(cut, 2), "a\xEF\xBF\xBD") << "no NUL: the whole capacity";
    const char text[] = {'h', 'i', '\0', 'x'};
    EXPECT_EQ(read_c_buffer(text, 4), "hi");
    EXPECT_EQ(read_c_buffer("\xE2\x82\xAC\xFF", 4), "\xE2\x82\xAC\xEF\xBF\xBD");

    EXPECT_EQ(to_c_string("abc").value(), "abc");
    const auto refused = to_c_string(std::string("ab\0c", 4));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "nul byte found in provided data at position: 2");

    EXPECT_TRUE(is_valid_utf8("Åsa €"));
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80")) << "a surrogate";
    EXPECT_FALSE(is_valid_utf8("\xE2\x82"));
}

TEST_F(WithKeyring, StoreWritesTheFileFirstWithMode0600AndTheKeychainToo) {
    ASSERT_EQ(store_session(app_data_dir, kSession), std::nullopt);
    EXPECT_EQ(file_text(), write_stored_session(kSession)) << "no line end";
    EXPECT_EQ(file_mode(), 0600u);
    EXPECT_EQ(keychain_text(), write_stored_session(kSession));
    EXPECT_EQ(load_session(app_data_dir), kSession);
}

TEST_F(WithKeyring, AFileLeftWithMode0644IsNarrowedByTheNextWrite) {
    write_file("old", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                          fs::perms::others_read);
    ASSERT_EQ(file_mode(), 0644u);
    ASSERT_EQ(write_session_file(app_data_dir, kSession), std::nullopt);
    EXPECT_EQ(file_mode(), 0600u);
    EXPECT_EQ(file_text(), write_stored_session(kSession));
}

TEST_F(WithKeyring, AFileCreatedUnderAnOpenUmaskIsStill0600) {
    const mode_t previous = ::umask(0);
    const auto failure = write_session_file(app_data_dir, kSession);
    ::umask(previous);
    ASSERT_EQ(failure, std::nullopt);
    EXPECT_EQ(file_mode(), 0600u);
}

TEST_F(WithKeyring, TheKeychainSessionWinsAndRewritesTheFile) {
    write_file(write_stored_session(kOther));
    put_keychain(write_stored_session(kSession));
    EXPECT_EQ(load_session(app_data_dir), kSession);
    EXPECT_EQ(file_text(), write_stored_session(kSession));
}

TEST_F(WithKeyring, AnUnusableKeychainTextFallsBackToTheFileWithoutRewritingIt) {
    const std::string spaced = "[ \"t\", \"n\", \"o\", \"l\" ]";
    write_file(spaced);
    for (const std::string text : {"{}", "null", "not json"}) {
        put_keychain(text);
        EXPECT_EQ(load_session(app_data_dir), (StoredSession{"t", "n", "o", "l"})) << text;
        EXPECT_EQ(file_text(), spaced) << text;
    }
}

TEST_F(WithKeyring, AKeychainTextLongerThan8191BytesArrivesCutAndTheFileAnswers) {
    write_file(write_stored_session(kOther));
    const StoredSession huge{"vm_t", std::string(8200, 'x'), "o", "l"};
    put_keychain(write_stored_session(huge));
    EXPECT_EQ(load_session(app_data_dir), kOther);
    EXPECT_EQ(file_text(), write_stored_session(kOther));
}

TEST_F(WithKeyring, TheFileAloneLoadsButIsNotCopiedIntoTheKeychain) {
    write_file(R"({"org":"o","token":"t","name":"n","locale":"l","extra":true})");
    EXPECT_EQ(load_session(app_data_dir), (StoredSession{"t", "n", "o", "l"}));
    EXPECT_EQ(keychain_text(), "");
    ASSERT_EQ(store_session(app_data_dir, *load_session(app_data_dir)), std::nullopt);
    EXPECT_EQ(file_text(), R"({"token":"t","name":"n","org":"o","locale":"l"})");
}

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

TEST_F(WithKeyring, EmptyTextsInAllFieldsRoundTrip) {
    ASSERT_EQ(store_session(app_data_dir, StoredSession{}), std::nullopt);
    EXPECT_EQ(load_session(app_data_dir), StoredSession{});
    fs::remove(file);
    EXPECT_EQ(load_session(app_data_dir), StoredSession{}) << "from the Keychain alone";
    EXPECT_TRUE(fs::exists(file)) << "which rewrote the file";
}

TEST_F(WithKeyring, AFolderWhereTheFileBelongsFailsTheStoreAndLeavesTheKeychain) {
    put_keychain(write_stored_session(kOther));
    fs::create_directories(file);
    const auto failure = store_session(app_data_dir, kSession);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, std::system_category().message(EISDIR));
    EXPECT_EQ(keychain_text(), write_stored_session(kOther));
    EXPECT_EQ(load_session(app_data_dir), kOther) << "the file cannot be written, still answered";
}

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

TEST_F(WithKeyring, ALockedKeyringRefusesTheStoreButTheFileServesTheLoad) {
    keyring.lockLogin();
    EXPECT_EQ(store_session(app_data_dir, kSession), std::nullopt);
    EXPECT_EQ(file_text(), write_stored_session(kSession));
    EXPECT_EQ(load_session(app_data_dir), kSession);
    EXPECT_EQ(clear_session(app_data_dir), std::nullopt);
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(WithKeyring, AKeyringThatVanishesBetweenCallsLeavesTheFile) {
    ASSERT_EQ(store_session(app_data_dir, kOther), std::nullopt);
    keyring.stopKeyring();
    EXPECT_EQ(store_session(app_data_dir, kSession), std::nullopt);
    EXPECT_EQ(file_text(), write_stored_session(kSession));
    EXPECT_EQ(load_session(app_data_dir), kSession);
}

TEST_F(WithKeyring, ClearRemovesBothCopies) {
    ASSERT_EQ(store_session(app_data_dir, kSession), std::nullopt);
    EXPECT_EQ(clear_session(app_data_dir), std::nullopt);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(keychain_text(), "");
    EXPECT_EQ(load_session(app_data_dir), std::nullopt);
    EXPECT_EQ(clear_session(app_data_dir), std::nullopt) << "with neither copy";
}

TEST_F(WithKeyring, ClearFailsOnAFolderAfterClearingTheKeychain) {
    put_keychain(write_stored_session(kSession));
    fs::create_directories(file);
    const auto failure = clear_session(app_data_dir);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, std::system_category().message(EISDIR));
    EXPECT_EQ(keychain_text(), "");
    EXPECT_TRUE(fs::is_directory(file));
}

TEST_F(SessionStorage, WithoutASessionBusTheFileCarriesTheSession) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velomar-no-bus", 1);
    EXPECT_EQ(store_session(app_data_dir, kSession), std::nullopt);
    EXPECT_EQ(load_session(app_data_dir), kSession);
    EXPECT_EQ(clear_session(app_data_dir), std::nullopt);
    EXPECT_EQ(load_session(app_data_dir), std::nullopt);
}

TEST_F(SessionStorage, WithoutASecretServiceTheFileCarriesTheSession) {
    PrivateKeyring bus(PrivateKeyring::Service::none);
    EXPECT_EQ(store_session(app_data_dir, kSession), std::nullopt);
    EXPECT_EQ(load_session(app_data_dir), kSession);
}

} // namespace
} // namespace mirvo::plugin
