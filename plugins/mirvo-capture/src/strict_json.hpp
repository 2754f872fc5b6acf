// A strict JSON reader: exactly one value with optional white space around it, and no key
// twice in one object. Number kinds are kept as parsed (unsigned, signed, floating point), so
// readers can refuse fractions, exponents and negative values.
#pragma once

#include "plugin_result.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace mirvo::plugin {

Result<nlohmann::json> parse_strict_json(std::string_view text);

// Field readers over one parsed object; each failure text names the key.
class RecordReader {
public:
    // Fails unless `value` is an object.
    static Result<RecordReader> open(const nlohmann::json& value, std::string_view record);

    Result<bool> boolean(std::string_view key) const;
    Result<std::string> text(std::string_view key) const;
    Result<std::uint64_t> whole_number(std::string_view key, std::uint64_t max) const;
    // Absent and null both read as no value.
    Result<std::optional<std::uint64_t>> optional_whole_number(std::string_view key,
                                                               std::uint64_t max) const;
    // Absent reads as no value; null is refused.
    Result<std::optional<std::string>> optional_text(std::string_view key) const;

private:
    RecordReader(const nlohmann::json& object, std::string_view record)
        : object_(&object), record_(record) {}
    const nlohmann::json* find(std::string_view key) const;
    Failure missing(std::string_view key) const;
    Failure wrong(std::string_view key, std::string_view expected) const;

    const nlohmann::json* object_;
    std::string record_;
};

// Whole number check shared with the argument reader: a JSON integer within 0..max.
bool is_whole_number_within(const nlohmann::json& value, std::uint64_t max);

} // namespace mirvo::plugin
