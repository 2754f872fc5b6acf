// The signed-in session record and its JSON text: the strict reader of stored texts, the reader
// of the `store_session` argument and the writer with its fixed key order.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace mirvo::plugin {

struct StoredSession {
    std::string token;
    std::string name;
    std::string org;
    std::string locale;

    bool operator==(const StoredSession&) const = default;
};

// The `session` argument of `store_session`, already parsed by the host: an object holding the
// four keys with text values (other keys are skipped) or an array of exactly four texts
// (token, name, org, locale). Nothing for any other value: the host's argument error.
std::optional<StoredSession> stored_session_from_json(const nlohmann::json& value);

// The session as compact JSON with the keys token, name, org, locale in this order: the text of
// the file, of the Keychain item and of the answer of `load_session`.
std::string write_stored_session(const StoredSession& session);

// A stored text: one object or four-text array as above, with nothing but white space around
// it and no key twice in any object.
std::optional<StoredSession> read_stored_session(std::string_view text);

} // namespace mirvo::plugin
