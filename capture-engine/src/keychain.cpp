/*
 * Decides where the session text lives in the secret store and moves it from the older address to
 * the current ones. keychainQueries builds the candidate addresses from freshly read signing
 * information, and store, load and clear all walk those candidates before dealing with the legacy
 * query. A store removes every candidate's copy, adds with the first candidate that accepts, and
 * only then deletes the legacy item. A load returns the first candidate's valid UTF-8 data, or
 * else migrates a legacy item in the same way.
 */
#include "keychain.hpp"

#include "c_buffer.hpp"
#include "capture_error.hpp"

namespace mirvo {
namespace {

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Any group that contains "$(" counts as a placeholder and is never returned.
bool holdsPlaceholder(std::string_view group) {
    return group.find("$(") != std::string_view::npos;
}

// The entitlement's groups when it is a non-empty list of texts only.
std::optional<std::vector<std::string>> accessGroupsOf(const nlohmann::json& information) {
    const auto entitlements = information.find(kSigningEntitlementsKey);
    if (entitlements == information.end() || !entitlements->is_object()) {
        return std::nullopt;
    }
    const auto groups = entitlements->find(kKeychainAccessGroupsEntitlement);
    if (groups == entitlements->end() || !groups->is_array() || groups->empty()) {
        return std::nullopt;
    }
    std::vector<std::string> texts;
    for (const auto& group : *groups) {
        // A single non-text element discards the whole list, not just that element.
        if (!group.is_string()) {
            return std::nullopt;
        }
        texts.push_back(group.get<std::string>());
    }
    return texts;
}

bool isValidUtf8(std::string_view bytes) {
    // Valid means that the round trip through toValidUtf8 changes nothing; any byte it would
    // replace makes the data invalid.
    return toValidUtf8(bytes) == bytes;
}

void removeWithEveryCandidate(const Keychain& keychain) {
    // Statuses are ignored, so an item missing under one candidate does not stop the removal under
    // the next.
    for (const auto& query : keychainQueries(keychain)) {
        (void)keychain.store.remove(query);
    }
}

// The first candidate's data, when that is valid UTF-8; a candidate that gives no data is passed
// over, but data that does not decode ends the search.
std::optional<std::string> loadCurrent(const Keychain& keychain) {
    for (const auto& query : keychainQueries(keychain)) {
        SecretCopy copy = keychain.store.copyMatching(query);
        if (copy.status != kKeychainSuccess || !copy.data) {
            continue;
        }
        if (!isValidUtf8(*copy.data)) {
            return std::nullopt;
        }
        return std::move(*copy.data);
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> keychainAccessGroup(const std::optional<nlohmann::json>& information,
                                               std::string_view identifier) {
    if (!information || !information->is_object()) {
        return std::nullopt;
    }
    if (const auto groups = accessGroupsOf(*information)) {
        for (const auto& group : *groups) {
            // A group that ends with the identifier is preferred; failing that, the first group is
            // used, and after that the team fallback.
            if (endsWith(group, identifier) && !holdsPlaceholder(group)) {
                return group;
            }
        }
        // front() exists because accessGroupsOf never gives an empty list.
        const std::string& first = groups->front();
        if (!first.empty() && !holdsPlaceholder(first)) {
            return first;
        }
    }
    const auto team = information->find(kSigningTeamIdentifierKey);
    if (team != information->end() && team->is_string() && !team->get<std::string>().empty()) {
        // For example, team "ABCDE" and identifier "app" give "ABCDE.app".
        return team->get<std::string>() + "." + std::string(identifier);
    }
    return std::nullopt;
}

std::vector<KeychainQuery> keychainQueries(const Keychain& keychain) {
    KeychainQuery base{keychain.identifier, std::string(kKeychainAccount), true, std::nullopt};
    std::vector<KeychainQuery> candidates;
    if (auto group =
            keychainAccessGroup(keychain.signing.copySigningInformation(), keychain.identifier)) {
        KeychainQuery grouped = base;
        grouped.accessGroup = std::move(group);
        candidates.push_back(std::move(grouped));
    }
    // The base query is always last, so there is at least one candidate.
    candidates.push_back(std::move(base));
    return candidates;
}

KeychainQuery legacyKeychainQuery(const Keychain& keychain) {
    return KeychainQuery{keychain.identifier, std::string(kKeychainAccount), false, std::nullopt};
}

KeychainStatus keychainAdd(const Keychain& keychain, std::string_view data) {
    // This initial status is always overwritten, because keychainQueries never returns an empty
    // list.
    KeychainStatus status = kKeychainItemNotFound;
    for (const auto& query : keychainQueries(keychain)) {
        status = keychain.store.add(query, data);
        if (status == kKeychainSuccess) {
            break;
        }
    }
    return status;
}

Result<void> keychainStore(const Keychain& keychain, std::string_view text) {
    // Every candidate's copy is removed before adding, so the add starts from no matching item.
    removeWithEveryCandidate(keychain);
    const KeychainStatus status = keychainAdd(keychain, text);
    if (status != kKeychainSuccess) {
        return foreignError("Keychain", status,
                            "Keychain store failed (" + std::to_string(status) + ").");
    }
    (void)keychain.store.remove(legacyKeychainQuery(keychain));
    return {};
}

std::string keychainLoad(const Keychain& keychain) {
    if (auto text = loadCurrent(keychain)) {
        return std::move(*text);
    }
    // The legacy item is reached both when no candidate gives data and when the first candidate's
    // data is not valid UTF-8.
    SecretCopy legacy = keychain.store.copyMatching(legacyKeychainQuery(keychain));
    if (legacy.status != kKeychainSuccess || !legacy.data || !isValidUtf8(*legacy.data)) {
        return {};
    }
    // The text is returned even when this add fails; the candidates have then been cleared, and
    // the legacy item, kept, is tried again on the next load.
    removeWithEveryCandidate(keychain);
    if (keychainAdd(keychain, *legacy.data) == kKeychainSuccess) {
        (void)keychain.store.remove(legacyKeychainQuery(keychain));
    }
    return std::move(*legacy.data);
}

void keychainClear(const Keychain& keychain) {
    removeWithEveryCandidate(keychain);
    (void)keychain.store.remove(legacyKeychainQuery(keychain));
}

std::string keychainServiceName() {
    return VELOMAR_IDENTIFIER;
}

} // namespace mirvo
