// The session secret against a real gnome-keyring on a private session bus, and without one.
// Each test runs in its own process, so each may point the session bus where it needs.
#include "keychain.hpp"
#include "keychain_test_keyring.hpp"
#include "linux/secret_service_store.hpp"
#include "mirvo_capture.h"

#include <array>
#include <chrono>
#include <gtest/gtest.h>

namespace mirvo {
namespace {

using velomar_test::PrivateKeyring;
using namespace std::chrono_literals;

// Computed once when the test binary starts. Every query below and the session schema name are
// built from it, so the tests and the C functions address the same service.
const std::string kService = keychainServiceName();

// A query for the current item (third field true). Left without a group, it matches an item of any
// group, as the first test shows.
KeychainQuery current(std::optional<std::string> group = std::nullopt) {
    return {kService, "companion-session", true, std::move(group)};
}
// The older item: the same service and account, the third field false, and never a group.
KeychainQuery older() {
    return {kService, "companion-session", false, std::nullopt};
}

// What one C call reported: its result, and the text it wrote to the output and error buffers.
struct Answer {
    int32_t result;
    std::string out;
    std::string err;
};

Answer load() {
    // Zero-filled so that the strings built from data() end where the call's text ends, or are
    // empty if it wrote nothing. A zero byte inside the loaded text would cut it short there.
    std::array<char, 8192> out{};
    std::array<char, 1024> err{};
    const int32_t result = mirvo_keychain_load(out.data(), out.size(), err.data(), err.size());
    return {result, out.data(), err.data()};
}

Answer store(const char* value) {
    std::array<char, 1024> err{};
    const int32_t result = mirvo_keychain_store(value, err.data(), err.size());
    // The store and clear calls have no output buffer, so out stays empty.
    return {result, "", err.data()};
}

Answer clear() {
    std::array<char, 1024> err{};
    const int32_t result = mirvo_keychain_clear(err.data(), err.size());
    return {result, "", err.data()};
}

// Reads straight from the Secret Service through a fresh store with a 30 s budget, bypassing the C
// functions, to check what they left behind. The answer is empty when nothing matches.
std::optional<std::string> read(const KeychainQuery& query) {
    SecretServiceStore secrets(30s);
    return secrets.copyMatching(query).data;
}

void put(const KeychainQuery& query, std::string_view data) {
    SecretServiceStore secrets(30s);
    // ASSERT_EQ here only returns from this helper; the calling test carries on after a failed
    // add.
    ASSERT_EQ(secrets.add(query, data), kKeychainSuccess);
}

// Asks the keyring itself, so items the store cannot read, such as locked ones, are counted too.
int itemCount(PrivateKeyring& keyring, const char* schema) {
    return keyring.countItems({{"xdg:schema", schema}, {"account", "companion-session"}});
}

TEST(SecretServiceStore, KeepsCurrentAndOlderItemsApartAndMatchesAnyGroup) {
    PrivateKeyring keyring;
    SecretServiceStore secrets(30s);
    EXPECT_EQ(secrets.copyMatching(current()).status, kKeychainItemNotFound);
    // One current item in group TEAM.group and one older item. The ungrouped current query must
    // find the grouped item, while a different group must not.
    ASSERT_EQ(secrets.add(current("TEAM.group"), "grouped"), kKeychainSuccess);
    ASSERT_EQ(secrets.add(older(), "older"), kKeychainSuccess);

    EXPECT_EQ(secrets.copyMatching(current()).data, "grouped");
    EXPECT_EQ(secrets.copyMatching(current("TEAM.group")).data, "grouped");
    EXPECT_EQ(secrets.copyMatching(current("OTHER")).status, kKeychainItemNotFound);
    EXPECT_EQ(secrets.copyMatching(older()).data, "older");
    // Of the two items, exactly one carries the generic schema attribute, so the current and older
    // items sit under different schemas.
    EXPECT_EQ(keyring.countItems({{"xdg:schema", "org.freedesktop.Secret.Generic"},
                                  {"account", "companion-session"}}),
              1);

    // Removing with the ungrouped query deletes the grouped item. A second remove finds nothing,
    // and the older item is untouched.
    EXPECT_EQ(secrets.remove(current()), kKeychainSuccess);
    EXPECT_EQ(secrets.copyMatching(current()).status, kKeychainItemNotFound);
    EXPECT_EQ(secrets.remove(current()), kKeychainItemNotFound);
    EXPECT_EQ(secrets.copyMatching(older()).data, "older");
}

TEST(SecretServiceStore, ReadsBackArbitraryBytes) {
    PrivateKeyring keyring;
    // The length argument keeps the zero byte that the char* constructor would stop at, so all
    // five bytes make the round trip.
    const std::string bytes("\xFF\x00\xC3 x", 5);
    put(current(), bytes);
    EXPECT_EQ(read(current()), bytes);
}

TEST(KeychainFunctions, StoreLoadAndClearRoundTrip) {
    PrivateKeyring keyring;
    // An empty keyring is not an error: the load gives result 0 and the empty text.
    EXPECT_EQ(load().result, 0);
    EXPECT_EQ(load().out, "");

    ASSERT_EQ(store(R"({"token":"t1","name":"Åsa","org":"o","locale":"sv"})").result, 0);
    // The second store replaces the first, so one item stays under the current schema and the load
    // gives t2.
    ASSERT_EQ(store(R"({"token":"t2","name":"Åsa","org":"o","locale":"sv"})").result, 0);
    EXPECT_EQ(itemCount(keyring, sessionSchemaName(kService).c_str()), 1);
    const Answer loaded = load();
    EXPECT_EQ(loaded.result, 0);
    EXPECT_EQ(loaded.out, R"({"token":"t2","name":"Åsa","org":"o","locale":"sv"})");

    EXPECT_EQ(clear().result, 0);
    EXPECT_EQ(load().out, "");
    EXPECT_EQ(itemCount(keyring, sessionSchemaName(kService).c_str()), 0);
}

TEST(KeychainFunctions, StoringTextThatIsNotUtf8StoresItsReplacement) {
    PrivateKeyring keyring;
    // The literal is split so that the b is not read as part of the hex escape.
    ASSERT_EQ(store("a\xFF"
                    "b")
                  .result,
              0);
    // The invalid byte is stored as the three-byte replacement sequence, and the other bytes as
    // given.
    EXPECT_EQ(load().out, "a\xEF\xBF\xBD"
                          "b");
}

TEST(KeychainFunctions, LoadingMovesTheOlderItemIntoTheCurrentSchema) {
    PrivateKeyring keyring;
    put(older(), "older session");
    EXPECT_EQ(load().out, "older session");
    // The load copied the older item into the current schema and deleted the older one.
    EXPECT_EQ(read(current()), "older session");
    EXPECT_EQ(read(older()), std::nullopt);
    EXPECT_EQ(itemCount(keyring, kLegacySchemaName), 0);
}

TEST(KeychainFunctions, StoringAndClearingDeleteTheOlderItem) {
    PrivateKeyring keyring;
    put(older(), "older session");
    ASSERT_EQ(store("new").result, 0);
    EXPECT_EQ(read(older()), std::nullopt);

    put(older(), "older session");
    EXPECT_EQ(clear().result, 0);
    EXPECT_EQ(read(older()), std::nullopt);
    EXPECT_EQ(read(current()), std::nullopt);
}

// Undecodable current data reads as empty text. Once an older item exists, the load answers it and
// rewrites the current item with it.
TEST(KeychainFunctions, CurrentDataThatIsNotUtf8FallsBackToTheOlderItem) {
    PrivateKeyring keyring;
    put(current(), "\xFF\xFE");
    EXPECT_EQ(load().out, "");
    put(older(), "older session");
    EXPECT_EQ(load().out, "older session");
    EXPECT_EQ(read(current()), "older session");
}

TEST(KeychainFunctions, ALockedKeyringRefusesWithoutPromptingAndKeepsTheFileSideWorking) {
    PrivateKeyring keyring;
    ASSERT_EQ(store("before the lock").result, 0);
    // Locks the login collection behind the store's back; the item stored above stays in it.
    keyring.lockLogin();

    const Answer stored = store("after the lock");
    // The store fails with its status in the error text. Load and clear still report success with
    // empty output, so a caller can carry on.
    EXPECT_EQ(stored.result, 1);
    EXPECT_EQ(stored.err, "Keychain store failed (-25308).");
    const Answer loaded = load();
    EXPECT_EQ(loaded.result, 0);
    EXPECT_EQ(loaded.out, "");
    EXPECT_EQ(loaded.err, "");
    EXPECT_EQ(clear().result, 0);
    EXPECT_EQ(itemCount(keyring, sessionSchemaName(kService).c_str()), 1) << "a locked item stays";
}

TEST(KeychainFunctions, WithoutASessionBusStoreFailsAndLoadAndClearAnswerNothing) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velomar-no-bus", 1);
    // The bus address points at a path that does not exist. The store fails with the text that
    // keychain_test gets from kKeychainNotAvailable, while load and clear answer nothing and
    // report no error.
    const Answer stored = store("text");
    EXPECT_EQ(stored.result, 1);
    EXPECT_EQ(stored.err, "Keychain store failed (-25291).");
    EXPECT_EQ(load().result, 0);
    EXPECT_EQ(load().out, "");
    EXPECT_EQ(clear().result, 0);
    EXPECT_EQ(clear().err, "");
}

TEST(KeychainFunctions, WithoutASecretServiceStoreFailsAndLoadAnswersNothing) {
    // A bus with no keyring daemon on it gives the same status text as having no bus at all.
    PrivateKeyring bus(PrivateKeyring::Service::none);
    EXPECT_EQ(store("text").err, "Keychain store failed (-25291).");
    EXPECT_EQ(load().out, "");
    EXPECT_EQ(clear().result, 0);
}

TEST(KeychainFunctions, AKeyringThatVanishesBetweenCallsIsUnavailable) {
    PrivateKeyring keyring;
    ASSERT_EQ(store("text").result, 0);
    // The daemon exits while the bus stays. The bus cannot start the daemon again, so later calls
    // find no service.
    keyring.stopKeyring();
    EXPECT_EQ(store("again").err, "Keychain store failed (-25291).");
    EXPECT_EQ(load().out, "");
    EXPECT_EQ(clear().result, 0);
}

TEST(KeychainFunctions, AKeyringThatStopsAnsweringIsGivenUpAfterTheBudget) {
    PrivateKeyring keyring;
    ASSERT_EQ(store("text").result, 0);
    ::kill(keyring.keyringPid(), SIGSTOP);
    // The stopped daemon stays on the bus but never answers; the store must give up with the same
    // text rather than hang. The destructor continues the daemon before stopping it.
    EXPECT_EQ(store("again").err, "Keychain store failed (-25291).");
}

} // namespace
} // namespace mirvo
