/*
 * Reads named fields of a command call's JSON arguments as typed values. Each reader finds the
 * key, checks its JSON type and, on failure, returns an error that names the key and the command.
 * Required readers fail when the key is missing, while `arg_optional_text` treats both absence and
 * null as no value. The two integer readers share `whole_number`, which accepts any JSON number
 * form that holds a whole value within range.
 */
#include "velomar/host/args.hpp"

#include <cmath>
#include <limits>

namespace velomar::host {
namespace {

// Produces messages such as "invalid args `id` for command `open`: expected ...".
Error arg_error(const CommandCall& call, std::string_view key, std::string_view what) {
    return fail("invalid args `" + std::string(key) + "` for command `" + call.command +
                "`: " + std::string(what));
}

const Json* find(const CommandCall& call, std::string_view key) {
    // Arguments that are not an object make every key count as missing.
    if (!call.args.is_object()) {
        return nullptr;
    }
    auto it = call.args.find(key);
    return it == call.args.end() ? nullptr : &*it;
}

// A JSON number that is a whole number within [low, high].
template <class T>
Result<T> whole_number(const CommandCall& call, std::string_view key, T low, T high,
                       std::string_view type_name) {
    const Json* value = find(call, key);
    if (value == nullptr) {
        return arg_error(call, key,
                         "command " + call.command + " missing required key " + std::string(key));
    }
    const std::string expected = "expected " + std::string(type_name);
    // An unsigned value cannot be below `low`, so only the upper bound is checked. For i32,
    // 3000000000 exceeds 2147483647 and is refused.
    if (value->is_number_unsigned()) {
        auto n = value->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(high)) {
            return arg_error(call, key,
                             "number " + std::to_string(n) + " out of range, " + expected);
        }
        return static_cast<T>(n);
    }
    if (value->is_number_integer()) {
        auto n = value->get<std::int64_t>();
        // Both bounds are widened to 64 bits, so for u32 the value -1 fails against a low of 0
        // instead of wrapping.
        if (n < static_cast<std::int64_t>(low) || n > static_cast<std::int64_t>(high)) {
            return arg_error(call, key,
                             "number " + std::to_string(n) + " out of range, " + expected);
        }
        return static_cast<T>(n);
    }
    if (value->is_number_float()) {
        double d = value->get<double>();
        // The value must be finite, have no fraction and lie in range: for u32, 3.0 gives 3, while
        // 3.5, -1.0 and 4294967296.0 are refused.
        if (std::isfinite(d) && std::floor(d) == d && d >= static_cast<double>(low) &&
            d <= static_cast<double>(high)) {
            return static_cast<T>(d);
        }
        return arg_error(call, key, "invalid value " + value->dump() + ", " + expected);
    }
    // Strings, booleans, null, arrays and objects end here, so the text "5" is refused for a
    // number.
    return arg_error(call, key,
                     "invalid type " + std::string(value->type_name()) + ", " + expected);
}

} // namespace

Result<std::string> arg_text(const CommandCall& call, std::string_view key) {
    const Json* value = find(call, key);
    if (value == nullptr) {
        return arg_error(call, key,
                         "command " + call.command + " missing required key " + std::string(key));
    }
    if (!value->is_string()) {
        return arg_error(call, key,
                         "invalid type " + std::string(value->type_name()) + ", expected a string");
    }
    return value->get<std::string>();
}

Result<std::optional<std::string>> arg_optional_text(const CommandCall& call,
                                                     std::string_view key) {
    const Json* value = find(call, key);
    // Null is treated the same as a missing key; any other non-string value is an error.
    if (value == nullptr || value->is_null()) {
        return std::optional<std::string>();
    }
    if (!value->is_string()) {
        return arg_error(call, key,
                         "invalid type " + std::string(value->type_name()) + ", expected a string");
    }
    return std::optional<std::string>(value->get<std::string>());
}

Result<std::uint32_t> arg_u32(const CommandCall& call, std::string_view key) {
    return whole_number<std::uint32_t>(call, key, 0, std::numeric_limits<std::uint32_t>::max(),
                                       "u32");
}

Result<std::int32_t> arg_i32(const CommandCall& call, std::string_view key) {
    return whole_number<std::int32_t>(call, key, std::numeric_limits<std::int32_t>::min(),
                                      std::numeric_limits<std::int32_t>::max(), "i32");
}

Result<bool> arg_bool(const CommandCall& call, std::string_view key) {
    const Json* value = find(call, key);
    if (value == nullptr) {
        return arg_error(call, key,
                         "command " + call.command + " missing required key " + std::string(key));
    }
    if (!value->is_boolean()) {
        return arg_error(
            call, key, "invalid type " + std::string(value->type_name()) + ", expected a boolean");
    }
    return value->get<bool>();
}

Result<Json> arg_object(const CommandCall& call, std::string_view key) {
    const Json* value = find(call, key);
    if (value == nullptr) {
        return arg_error(call, key,
                         "command " + call.command + " missing required key " + std::string(key));
    }
    if (!value->is_object()) {
        return arg_error(
            call, key, "invalid type " + std::string(value->type_name()) + ", expected an object");
    }
    // Returns a copy of the object, which does not depend on the call's lifetime.
    return *value;
}

Result<Json> arg_value(const CommandCall& call, std::string_view key) {
    const Json* value = find(call, key);
    if (value == nullptr) {
        return arg_error(call, key,
                         "command " + call.command + " missing required key " + std::string(key));
    }
    // Any JSON type is accepted here, null included; only a missing key is an error.
    return *value;
}

} // namespace velomar::host
