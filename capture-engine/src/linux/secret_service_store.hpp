// The secret store on the desktop's Secret Service (libsecret) on the session bus.
#pragma once

#include "keychain.hpp"

#include <chrono>
#include <memory>

namespace mirvo {

// Items carry the attributes "service", "account" and, for a query with a group, "access-group".
// Current items belong to the schema named by sessionSchemaName; the older ones to the generic
// schema "org.freedesktop.Secret.Generic". Nothing ever prompts: a locked collection or item is
// kKeychainInteractionNotAllowed, and a prompt that the service asks for is dismissed.
//
// All calls of one store share one deadline, counted from its construction; once it passes, the
// call under way is cancelled and every later call fails at once with kKeychainNotAvailable.
// A store connects on its first call and belongs to the thread that created it.
class SecretServiceStore final : public SecretStore {
public:
    explicit SecretServiceStore(std::chrono::milliseconds budget);
    ~SecretServiceStore() override;
    SecretServiceStore(const SecretServiceStore&) = delete;
    SecretServiceStore& operator=(const SecretServiceStore&) = delete;

    KeychainStatus add(const KeychainQuery& query, std::string_view data) override;
    SecretCopy copyMatching(const KeychainQuery& query) override;
    KeychainStatus remove(const KeychainQuery& query) override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

inline constexpr const char* kLegacySchemaName = "org.freedesktop.Secret.Generic";
std::string sessionSchemaName(std::string_view service);

} // namespace mirvo
