// The session item's logic over an in-memory secret store and a fake signing source.
#include "keychain.hpp"

#include <gtest/gtest.h>
#include <map>
#include <tuple>

namespace mirvo {
namespace {

// The identifier the Keychain is built with. It is the service of every query and the suffix a
// preferred access group ends with.
constexpr const char* kIdentifier = "com.velomar.mirvo";

// Items keyed by (current or older keychain, group). A query without a group matches every
// group, as the real store does.
class MemorySecretStore final : public SecretStore {
public:
    using Key = std::tuple<bool, std::string>;

    // Logs every query before deciding, so refused attempts show in adds too. A grouped query is
    // refused first when refuseGroups is set, then a current one when refuseCurrentAdds is set.
    // Otherwise the data overwrites whatever sits under the same key, with an absent group stored
    // as the empty string.
    KeychainStatus add(const KeychainQuery& query, std::string_view data) override {
        adds.push_back(query);
        if (query.accessGroup && refuseGroups) {
            return kKeychainInteractionNotAllowed;
        }
        if (query.dataProtection && refuseCurrentAdds) {
            return kKeychainNotAvailable;
        }
        items[{query.dataProtection, query.accessGroup.value_or("")}] = std::string(data);
        return kKeychainSuccess;
    }

    // Returns the first match in map order. false sorts before true and the empty group before any
    // other, so an ungrouped current query reads {true, ""} before {true, "TEAM.x"}.
    SecretCopy copyMatching(const KeychainQuery& query) override {
        for (const auto& [key, data] : items) {
            if (matches(key, query)) {
                return {kKeychainSuccess, data};
            }
        }
        return {kKeychainItemNotFound, std::nullopt};
    }

    // Deletes every match. The result is success when at least one item went, otherwise not found.
    KeychainStatus remove(const KeychainQuery& query) override {
        removes.push_back(query);
        const auto before = items.size();
        std::erase_if(items, [&](const auto& item) { return matches(item.first, query); });
        return items.size() < before ? kKeychainSuccess : kKeychainItemNotFound;
    }

    // An exact key lookup, unlike copyMatching: the empty group means the ungrouped item only.
    std::optional<std::string> current(const std::string& group = "") const {
        const auto it = items.find({true, group});
        return it == items.end() ? std::nullopt : std::optional(it->second);
    }
    // The older item, which these tests only ever place ungrouped.
    std::optional<std::string> legacy() const {
        const auto it = items.find({false, ""});
        return it == items.end() ? std::nullopt : std::optional(it->second);
    }

    std::map<Key, std::string> items;
    // Every query passed to add and remove, in call order, refused ones included.
    std::vector<KeychainQuery> adds;
    std::vector<KeychainQuery> removes;
    // Switches the tests flip to make add fail; the data is left unchanged when it does.
    bool refuseGroups = false;
    bool refuseCurrentAdds = false;

private:
    // The current-or-older flag must agree. The group is compared only when the query names one.
    static bool matches(const Key& key, const KeychainQuery& query) {
        return std::get<0>(key) == query.dataProtection &&
               (!query.accessGroup || std::get<1>(key) == *query.accessGroup);
    }
};

// A signing source whose answer the test sets. Empty information means no signature, and reads
// counts the calls.
class FakeSigning final : public SigningInformationSource {
public:
    std::optional<nlohmann::json> copySigningInformation() override {
        ++reads;
        return information;
    }
    std::optional<nlohmann::json> information;
    int reads = 0;
};

// Builds information whose entitlements hold groups under the access group key. The team
// identifier is added only when one is given.
nlohmann::json signedWith(nlohmann::json groups, nlohmann::json team = nullptr) {
    nlohmann::json info = {{kSigningEntitlementsKey, {{kKeychainAccessGroupsEntitlement, groups}}}};
    if (!team.is_null()) {
        info[kSigningTeamIdentifierKey] = team;
    }
    return info;
}

// The cases pin down the order of choice. First comes the first group that ends with the
// identifier and has no $( placeholder. Next is the first entry, if it is non-empty text without a
// placeholder. Then comes the team identifier joined to the identifier by a dot, and last no
// group. A list holding a non-text entry goes straight to the team identifier, and information
// that is not an object gives no group.
TEST(KeychainAccessGroup, FollowsTheEntitlementsThenTheTeamIdentifier) {
    using nlohmann::json;
    struct Case {
        const char* what;
        std::optional<json> information;
        std::optional<std::string> group;
    };
    const Case cases[] = {
        {"no signature", std::nullopt, std::nullopt},
        {"information that is no object", json::array({"x"}), std::nullopt},
        {"no entitlements and no team", json::object(), std::nullopt},
        {"the group ending with the identifier wins over the first",
         signedWith({"TEAM.shared", "TEAM.com.velomar.mirvo"}), "TEAM.com.velomar.mirvo"},
        {"a matching group with a placeholder is passed over",
         signedWith({"$(TEAM).com.velomar.mirvo", "TEAM2.com.velomar.mirvo"}),
         "TEAM2.com.velomar.mirvo"},
        {"a first entry with a placeholder: the team identifier, not the second entry",
         signedWith({"$(TEAM).shared", "TEAM.other"}, "AB12CD"), "AB12CD.com.velomar.mirvo"},
        {"otherwise the first entry", signedWith({"TEAM.shared", "TEAM.else"}), "TEAM.shared"},
        {"only placeholders: the team identifier",
         signedWith({"$(AppIdentifierPrefix)com.velomar.mirvo", "$(TEAM).x"}, "AB12CD"),
         "AB12CD.com.velomar.mirvo"},
        {"an empty first entry: the team identifier", signedWith({"", "TEAM.shared"}, "AB12CD"),
         "AB12CD.com.velomar.mirvo"},
        {"an empty list: the team identifier", signedWith(json::array(), "AB12CD"),
         "AB12CD.com.velomar.mirvo"},
        {"a list holding a non-text: the team identifier",
         signedWith({"TEAM.com.velomar.mirvo", 7}, "AB12CD"), "AB12CD.com.velomar.mirvo"},
        {"only placeholders and no team", signedWith({"$(TEAM).com.velomar.mirvo"}), std::nullopt},
        {"an empty team identifier", json{{kSigningTeamIdentifierKey, ""}}, std::nullopt},
        {"a team identifier that is no text", json{{kSigningTeamIdentifierKey, 5}}, std::nullopt},
    };
    // Streaming the description names the row that failed.
    for (const auto& c : cases) {
        EXPECT_EQ(keychainAccessGroup(c.information, kIdentifier), c.group) << c.what;
    }
}

struct KeychainFixture : ::testing::Test {
    MemorySecretStore store;
    FakeSigning signing;
    // Declared after store and signing, so both are constructed before the keychain that is built
    // over them.
    Keychain keychain{store, signing, kIdentifier};
};

TEST_F(KeychainFixture, CandidatesAreTheGroupedQueryThenTheUngroupedOne) {
    const KeychainQuery base{kIdentifier, "companion-session", true, std::nullopt};
    // Without signing information, the ungrouped query is the only candidate.
    EXPECT_EQ(keychainQueries(keychain), std::vector<KeychainQuery>{base});

    signing.information = signedWith({"TEAM.com.velomar.mirvo"});
    KeychainQuery grouped = base;
    grouped.accessGroup = "TEAM.com.velomar.mirvo";
    // With a group, the grouped query comes first and the ungrouped one follows as its fallback.
    // There are two calls, so two reads.
    EXPECT_EQ(keychainQueries(keychain), (std::vector<KeychainQuery>{grouped, base}));
    EXPECT_EQ(signing.reads, 2) << "the signing information is read at every call";

    EXPECT_EQ(legacyKeychainQuery(keychain),
              (KeychainQuery{kIdentifier, "companion-session", false, std::nullopt}));
}

TEST_F(KeychainFixture, StoringReplacesTheItemAndDeletesTheOlderOne) {
    // An older item sits beside the stores. After two stores, only the second current item is left
    // and the older one is deleted.
    store.items[{false, ""}] = "old";
    ASSERT_TRUE(keychainStore(keychain, "first").ok());
    ASSERT_TRUE(keychainStore(keychain, "second").ok());
    EXPECT_EQ(store.items.size(), 1u);
    EXPECT_EQ(store.current(), "second");
    EXPECT_EQ(keychainLoad(keychain), "second");
}

TEST_F(KeychainFixture, AGroupThatRefusesTheAddFallsBackToTheUngroupedCandidate) {
    signing.information = signedWith({"TEAM.com.velomar.mirvo"});
    store.refuseGroups = true;
    ASSERT_TRUE(keychainStore(keychain, "text").ok());
    // The grouped add was refused, so a second add without a group followed and succeeded.
    ASSERT_EQ(store.adds.size(), 2u);
    EXPECT_TRUE(store.adds[0].accessGroup.has_value());
    EXPECT_FALSE(store.adds[1].accessGroup.has_value());
    EXPECT_EQ(store.current(), "text");
}

TEST_F(KeychainFixture, ARefusedStoreReportsTheLastStatusAndKeepsTheOlderItem) {
    // Both candidates refuse: the grouped add with one status, then the ungrouped current add with
    // kKeychainNotAvailable. The error text carries the code of that last status.
    signing.information = signedWith({"TEAM.com.velomar.mirvo"});
    store.items[{true, ""}] = "previous";
    store.items[{false, ""}] = "old";
    store.refuseGroups = true;
    store.refuseCurrentAdds = true;
    const Result<void> result = keychainStore(keychain, "text");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, "Keychain store failed (-25291).");
    EXPECT_EQ(store.current(), std::nullopt) << "the deletes ran before the adds";
    // A failed store leaves the older item in place.
    EXPECT_EQ(store.legacy(), "old");
}

TEST_F(KeychainFixture, LoadingWithNothingStoredGivesTheEmptyText) {
    EXPECT_EQ(keychainLoad(keychain), "");
}

TEST_F(KeychainFixture, LoadingMovesAnItemFoundOnlyInTheOlderKeychain) {
    // Only an older item exists. The load answers it, writes it as the current item and deletes
    // the older one.
    store.items[{false, ""}] = "old session";
    EXPECT_EQ(keychainLoad(keychain), "old session");
    EXPECT_EQ(store.current(), "old session");
    EXPECT_EQ(store.legacy(), std::nullopt);
}

TEST_F(KeychainFixture, AMoveThatCannotAddKeepsTheOlderItemAndStillAnswersIt) {
    store.items[{false, ""}] = "old session";
    // With current adds refused, the move cannot write its copy, so the older item stays and is
    // still answered. Once adds are allowed again, the next load finishes the move.
    store.refuseCurrentAdds = true;
    EXPECT_EQ(keychainLoad(keychain), "old session");
    EXPECT_EQ(store.legacy(), "old session");
    store.refuseCurrentAdds = false;
    EXPECT_EQ(keychainLoad(keychain), "old session");
    EXPECT_EQ(store.legacy(), std::nullopt) << "the next load moves it";
}

TEST_F(KeychainFixture, DataThatIsNotUtf8FallsBackToTheOlderKeychain) {
    // Trace: the bytes \xFF\xFE as the current item give empty text. With an older item beside
    // them, the load answers it and rewrites the current item. With \xC3 in both, neither decodes,
    // so the answer is empty.
    store.items[{true, ""}] = "\xFF\xFE";
    EXPECT_EQ(keychainLoad(keychain), "");
    store.items[{false, ""}] = "old session";
    EXPECT_EQ(keychainLoad(keychain), "old session");
    EXPECT_EQ(store.current(), "old session");
    store.items[{false, ""}] = "\xC3";
    store.items[{true, ""}] = "\xC3";
    EXPECT_EQ(keychainLoad(keychain), "");
}

TEST_F(KeychainFixture, TheFirstCandidateWithDataEndsTheSearch) {
    // The grouped candidate finds nothing under OTHER.group, but the ungrouped one matches any
    // group and answers it. Once the grouped candidate holds data that does not decode, that first
    // hit ends the search with empty text.
    signing.information = signedWith({"TEAM.com.velomar.mirvo"});
    store.items[{true, "OTHER.group"}] = "found without the group";
    EXPECT_EQ(keychainLoad(keychain), "found without the group");
    store.items[{true, "TEAM.com.velomar.mirvo"}] = "\xFF";
    EXPECT_EQ(keychainLoad(keychain), "") << "undecodable data stops before the next candidate";
}

TEST_F(KeychainFixture, ClearingDeletesEveryCopy) {
    // A grouped copy, an ungrouped copy and an older copy. Clear removes all three, and a later
    // load finds nothing.
    signing.information = signedWith({"TEAM.com.velomar.mirvo"});
    store.items[{true, "TEAM.com.velomar.mirvo"}] = "a";
    store.items[{true, ""}] = "b";
    store.items[{false, ""}] = "c";
    keychainClear(keychain);
    EXPECT_TRUE(store.items.empty());
    EXPECT_EQ(keychainLoad(keychain), "");
}

} // namespace
} // namespace mirvo
