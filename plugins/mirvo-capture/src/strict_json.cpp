/*
 * Parses a whole JSON text into a nlohmann value while refusing repeated keys, and offers
 * RecordReader for reading typed fields of an object with uniform failure texts. StrictBuilder
 * keeps a stack of pointers to the open containers. Each new value goes into the innermost one,
 * under the last key for an object, or becomes the root when none is open. A failure carries the
 * first text recorded, or "invalid JSON" when there is none.
 */
#include "strict_json.hpp"

#include <vector>

namespace mirvo::plugin {
namespace {

using json = nlohmann::json;

// Builds the value like nlohmann's own DOM parser, but refuses a key that repeats in its object.
class StrictBuilder final : public json::json_sax_t {
public:
    bool null() override { return put(json(nullptr)); }
    bool boolean(bool value) override { return put(json(value)); }
    bool number_integer(number_integer_t value) override { return put(json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return put(json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return put(json(value)); }
    bool string(string_t& value) override { return put(json(value)); }
    // Refused with a text of its own instead of being stored.
    bool binary(binary_t&) override { return fault("binary values are not JSON"); }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool key(string_t& key) override {
        json& object = *stack_.back();
        // The check looks at the object as built so far; {"a":1,"a":2} fails at the second key
        // with duplicate key `a`.
        if (object.contains(key)) {
            return fault("duplicate key `" + key + "`");
        }
        // Held until the next value is placed, which consumes it.
        key_ = key;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& e) override {
        // A text already set by fault is kept, and a later parse error does not overwrite it.
        if (error_.empty()) {
            error_ = "invalid JSON at byte " + std::to_string(position) + ": " + e.what();
        }
        return false;
    }

    json root;
    std::string error_;

private:
    bool fault(std::string text) {
        error_ = std::move(text);
        return false;
    }
    json* place(json value) {
        // An empty stack means this is the top value, so it becomes the root.
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            // The stored pointers stay valid: only the innermost open container is ever appended
            // to, and a child is closed before its parent grows again.
            return &parent.back();
        }
        // operator[] inserts the key, whose check in key already refused a repeat.
        json& slot = parent[key_];
        slot = std::move(value);
        return &slot;
    }
    bool put(json value) {
        place(std::move(value));
        return true;
    }
    bool open(json container) {
        stack_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    std::vector<json*> stack_;
    std::string key_;
};

} // namespace

Result<json> parse_strict_json(std::string_view text) {
    StrictBuilder builder;
    // strict = true: anything after the one value (besides white space) is an error.
    const bool parsed =
        json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
    if (!parsed) {
        // The fallback text covers a false return that left no text behind.
        return fail(builder.error_.empty() ? std::string("invalid JSON") : builder.error_);
    }
    return std::move(builder.root);
}

// Floats such as 3.0 and negative integers are refused; with max 10, the value 10 passes while -1
// and 11 fail.
bool is_whole_number_within(const json& value, std::uint64_t max) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>() <= max;
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        return n >= 0 && static_cast<std::uint64_t>(n) <= max;
    }
    return false;
}

Result<RecordReader> RecordReader::open(const json& value, std::string_view record) {
    if (!value.is_object()) {
        // The record name prefixes every failure text, as in invalid settings: expected a JSON
        // object.
        return fail("invalid " + std::string(record) + ": expected a JSON object");
    }
    return RecordReader(value, record);
}

const json* RecordReader::find(std::string_view key) const {
    // A pointer into the object, or null when the key is absent; it is valid only while the object
    // lives.
    const auto it = object_->find(key);
    return it == object_->end() ? nullptr : &*it;
}

Failure RecordReader::missing(std::string_view key) const {
    return fail("invalid " + record_ + ": missing field `" + std::string(key) + "`");
}

Failure RecordReader::wrong(std::string_view key, std::string_view expected) const {
    return fail("invalid " + record_ + ": field `" + std::string(key) + "` must be " +
                std::string(expected));
}

Result<bool> RecordReader::boolean(std::string_view key) const {
    const json* value = find(key);
    if (value == nullptr) {
        return missing(key);
    }
    if (!value->is_boolean()) {
        return wrong(key, "a boolean");
    }
    return value->get<bool>();
}

Result<std::string> RecordReader::text(std::string_view key) const {
    const json* value = find(key);
    if (value == nullptr) {
        return missing(key);
    }
    if (!value->is_string()) {
        return wrong(key, "a string");
    }
    return value->get<std::string>();
}

Result<std::optional<std::string>> RecordReader::optional_text(std::string_view key) const {
    const json* value = find(key);
    if (value == nullptr) {
        // An absent key is nothing, but a null value counts as the wrong type, unlike
        // optional_whole_number.
        return std::optional<std::string>();
    }
    if (!value->is_string()) {
        return wrong(key, "a string");
    }
    return std::optional<std::string>(value->get<std::string>());
}

Result<std::uint64_t> RecordReader::whole_number(std::string_view key, std::uint64_t max) const {
    const json* value = find(key);
    if (value == nullptr) {
        return missing(key);
    }
    if (!is_whole_number_within(*value, max)) {
        return wrong(key, "a whole number from 0 to " + std::to_string(max));
    }
    // The get is safe after the check, which allows only non-negative whole numbers within max.
    return value->get<std::uint64_t>();
}

Result<std::optional<std::uint64_t>> RecordReader::optional_whole_number(std::string_view key,
                                                                         std::uint64_t max) const {
    const json* value = find(key);
    // An absent key and null both give nothing; any other value must pass the range check.
    if (value == nullptr || value->is_null()) {
        return std::optional<std::uint64_t>();
    }
    if (!is_whole_number_within(*value, max)) {
        return wrong(key, "a whole number from 0 to " + std::to_string(max) + " or null");
    }
    return std::optional<std::uint64_t>(value->get<std::uint64_t>());
}

} // namespace mirvo::plugin
