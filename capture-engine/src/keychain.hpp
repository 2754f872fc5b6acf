// The session text in the secret store: one item addressed by candidate queries, with an older
// item of the generic schema that loading moves and storing or clearing deletes.
#pragma once

#include "result.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvo {

inline constexpr std::string_view kKeychainAccount = "companion-session";

// Statuses of the secret store, in the numbering that the store failure text carries
// ("Keychain store failed (<status>)."). The Secret Service backend maps its failures onto them:
//   0       success
//   -25291  not available: no session bus, no Secret Service on it, no default collection,
//           the service vanished, or the operation ran out of time
//   -25300  item not found
//   -25308  interaction not allowed: the collection or item is locked, or the service asked
//           for a prompt (which is dismissed, never shown)
//   -26276  any other failure of the service
using KeychainStatus = std::int32_t;
inline constexpr KeychainStatus kKeychainSuccess = 0;
inline constexpr KeychainStatus kKeychainNotAvailable = -25291;
inline constexpr KeychainStatus kKeychainItemNotFound = -25300;
inline constexpr KeychainStatus kKeychainInteractionNotAllowed = -25308;
inline constexpr KeychainStatus kKeychainInternalError = -26276;

// One address of the item. `dataProtection` false addresses the older keychain (the generic
// schema). A query without an access group matches the item whatever its group.
struct KeychainQuery {
    std::string service;
    std::string account;
    bool dataProtection = true;
    std::optional<std::string> accessGroup;

    bool operator==(const KeychainQuery&) const = default;
};

struct SecretCopy {
    KeychainStatus status = kKeychainItemNotFound;
    std::optional<std::string> data; // set only with status 0
};

// The secret store. Every call addresses the items that match the query; none ever prompts.
// An add stores the data readable after the first unlock of the session (the store's default).
class SecretStore {
public:
    virtual ~SecretStore() = default;
    virtual KeychainStatus add(const KeychainQuery& query, std::string_view data) = 0;
    // The data of one matching item.
    virtual SecretCopy copyMatching(const KeychainQuery& query) = 0;
    virtual KeychainStatus remove(const KeychainQuery& query) = 0;
};

// Keys of the signing information and of its entitlements.
inline constexpr const char* kSigningEntitlementsKey = "entitlements";
inline constexpr const char* kSigningTeamIdentifierKey = "team-identifier";
inline constexpr const char* kKeychainAccessGroupsEntitlement = "keychain-access-groups";

// The running code's signing information: an object that may hold the entitlements object and
// the team identifier text. Nothing when the code carries no signature or it cannot be read.
class SigningInformationSource {
public:
    virtual ~SigningInformationSource() = default;
    virtual std::optional<nlohmann::json> copySigningInformation() = 0;
};

// Linux executables carry no code signature: no access group is ever found.
class UnsignedCode final : public SigningInformationSource {
public:
    std::optional<nlohmann::json> copySigningInformation() override { return std::nullopt; }
};

// The access group that the signing information allows for the application identifier.
std::optional<std::string> keychainAccessGroup(const std::optional<nlohmann::json>& information,
                                               std::string_view identifier);

// The service of the session item: the application identifier of the build.
std::string keychainServiceName();

struct Keychain {
    SecretStore& store;
    SigningInformationSource& signing;
    std::string identifier; // the service attribute
};

// The candidates, in order: with the access group (when there is one), then without. The
// signing information is read afresh at every call.
std::vector<KeychainQuery> keychainQueries(const Keychain& keychain);
KeychainQuery legacyKeychainQuery(const Keychain& keychain);

// Adds with each candidate until one succeeds; the status of the last attempt.
KeychainStatus keychainAdd(const Keychain& keychain, std::string_view data);

// Replaces the item with the text. Fails with "Keychain store failed (<status>)." when every
// add fails; the older item is deleted only after a successful add.
Result<void> keychainStore(const Keychain& keychain, std::string_view text);

// The stored text, or the empty text when there is none that is valid UTF-8. An item found only
// in the older keychain is moved into the current one (when the add fails it stays, and the next
// load tries again).
std::string keychainLoad(const Keychain& keychain);

// Deletes every copy; failures are ignored.
void keychainClear(const Keychain& keychain);

} // namespace mirvo
