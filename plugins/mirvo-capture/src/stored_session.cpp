/*
 * Turns session records into JSON text and back. The writer builds compact JSON by hand in a fixed
 * key order and escapes each value through nlohmann. The strict reader is a SAX handler that
 * builds no document tree: it stops the parse at the first value it does not accept and keeps only
 * the four texts. stored_session_from_json instead checks a value the host has already parsed and
 * skips unknown keys.
 */
#include "stored_session.hpp"

#include <array>
#include <set>
#include <vector>

namespace mirvo::plugin {
namespace {

// Reads one stored text strictly: the top value must be an object or an array; an object's
// four keys must hold strings, an array must be four strings; no object anywhere may repeat a
// key. Any other value ends the parse at once.
class StoredSessionReader {
public:
    using json = nlohmann::json;

    // Each non-string scalar reaches scalar with no text, which accepts it only when it is nested
    // or is the value of an unknown key.
    bool null() { return scalar(nullptr); }
    bool boolean(bool) { return scalar(nullptr); }
    bool number_integer(json::number_integer_t) { return scalar(nullptr); }
    bool number_unsigned(json::number_unsigned_t) { return scalar(nullptr); }
    bool number_float(json::number_float_t, const json::string_t&) { return scalar(nullptr); }
    bool binary(json::binary_t&) { return scalar(nullptr); }
    bool string(json::string_t& value) { return scalar(&value); }

    // Depth 0 fixes the top kind; at depth 1 a container is allowed only as the value of a key
    // that is not one of the four; deeper containers are always passed over.
    bool start_object(std::size_t) {
        if (depth_ == 0) {
            top_ = Top::object;
        } else if (depth_ == 1 && !member_may_be_container()) {
            return false;
        }
        ++depth_;
        // Arrays push a set as well, so end_array can share end_object's pop and the depth stays
        // paired.
        keys_.emplace_back();
        return true;
    }
    bool key(json::string_t& key) {
        // A repeated key in any object, nested ones included, ends the parse; {"a":{"x":1,"x":2}}
        // fails at the second x.
        if (!keys_.back().insert(key).second) {
            return false;
        }
        // Only top-level keys choose a field; keys inside skipped containers never overwrite
        // current_key_.
        if (depth_ == 1) {
            current_key_ = key;
        }
        return true;
    }
    bool end_object() {
        keys_.pop_back();
        --depth_;
        return true;
    }
    bool start_array(std::size_t) {
        if (depth_ == 0) {
            top_ = Top::array;
        } else if (depth_ == 1 && !member_may_be_container()) {
            return false;
        }
        ++depth_;
        keys_.emplace_back();
        return true;
    }
    bool end_array() { return end_object(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

    std::optional<StoredSession> session() const {
        // An object needs all four fields set; a second copy of a field key was already refused in
        // key.
        if (top_ == Top::object && fields_[0] && fields_[1] && fields_[2] && fields_[3]) {
            return StoredSession{*fields_[0], *fields_[1], *fields_[2], *fields_[3]};
        }
        // Four elements can only have come through scalar, each a string stored in the order
        // token, name, org, locale.
        if (top_ == Top::array && elements_ == 4) {
            return StoredSession{*fields_[0], *fields_[1], *fields_[2], *fields_[3]};
        }
        return std::nullopt;
    }

private:
    enum class Top { none, object, array };
    static constexpr std::array<std::string_view, 4> kKeys{"token", "name", "org", "locale"};

    int field_of_current_key() const {
        for (std::size_t i = 0; i < kKeys.size(); ++i) {
            if (current_key_ == kKeys[i]) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    // A container is a skipped value of another key of the object; never an array element.
    bool member_may_be_container() const {
        return top_ == Top::object && field_of_current_key() < 0;
    }

    bool scalar(const std::string* text) {
        if (depth_ == 0) {
            // A bare scalar as the whole text is never a session.
            return false;
        }
        if (depth_ > 1) {
            return true;
        }
        if (top_ == Top::array) {
            // A non-string element, or a fifth one, ends the parse.
            if (text == nullptr || elements_ >= 4) {
                return false;
            }
            fields_[elements_++] = *text;
            return true;
        }
        const int field = field_of_current_key();
        if (field < 0) {
            return true;
        }
        // A known key holding a non-string, as in "token":1, ends the parse.
        if (text == nullptr) {
            return false;
        }
        fields_[static_cast<std::size_t>(field)] = *text;
        return true;
    }

    Top top_ = Top::none;
    int depth_ = 0;
    std::vector<std::set<std::string>> keys_;
    std::string current_key_;
    std::array<std::optional<std::string>, 4> fields_;
    std::size_t elements_ = 0;
};

std::string json_string(const std::string& text) {
    // Compact output with ensure_ascii off; the replace handler turns invalid UTF-8 into U+FFFD
    // instead of throwing, so writing never fails.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

std::optional<StoredSession> stored_session_from_json(const nlohmann::json& value) {
    const auto text = [](const nlohmann::json& field) -> std::optional<std::string> {
        if (!field.is_string()) {
            return std::nullopt;
        }
        return field.get<std::string>();
    };
    std::array<std::optional<std::string>, 4> fields;
    if (value.is_object()) {
        const char* keys[] = {"token", "name", "org", "locale"};
        for (std::size_t i = 0; i < 4; ++i) {
            const auto found = value.find(keys[i]);
            // A missing key fails at once; a present non-string is kept as nothing and refused
            // after the loop.
            if (found == value.end()) {
                return std::nullopt;
            }
            fields[i] = text(*found);
        }
    } else if (value.is_array() && value.size() == 4) {
        for (std::size_t i = 0; i < 4; ++i) {
            fields[i] = text(value[i]);
        }
    } else {
        return std::nullopt;
    }
    for (const auto& field : fields) {
        if (!field) {
            return std::nullopt;
        }
    }
    return StoredSession{*fields[0], *fields[1], *fields[2], *fields[3]};
}

std::string write_stored_session(const StoredSession& session) {
    return "{\"token\":" + json_string(session.token) + ",\"name\":" + json_string(session.name) +
           ",\"org\":" + json_string(session.org) + ",\"locale\":" + json_string(session.locale) +
           "}";
}

std::optional<StoredSession> read_stored_session(std::string_view text) {
    StoredSessionReader reader;
    // Strict mode refuses trailing content; a handler that returns false also makes sax_parse
    // return false.
    if (!nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true)) {
        return std::nullopt;
    }
    return reader.session();
}

} // namespace mirvo::plugin
