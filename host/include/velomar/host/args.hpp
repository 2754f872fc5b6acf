// Readers of a command's JSON argument object, header-only so that code without the host's
// library (the shell's tray commands) reads alike: the one set of argument checks and error texts
// for the host, its plugins and the application's own commands. A failure is the argument error
// text, "invalid args `<key>` for command `<command>`: <reason>"; the command answers it as its
// rejection and does no work.
#pragma once

#include "velomar/host/app.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace velomar::host {

// The argument error text for `key` of `command`.
inline Error arg_error(std::string_view command, std::string_view key, std::string_view reason) {
    return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                "`: " + std::string(reason));
}

namespace args_detail {

inline const Json* find(const Json& args, std::string_view key) {
    if (!args.is_object()) {
        return nullptr;
    }
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

inline Error missing(std::string_view command, std::string_view key) {
    return arg_error(command, key,
                     "command " + std::string(command) + " missing required key " +
                         std::string(key));
}

inline Error wrong_type(std::string_view command, std::string_view key, const Json& value,
                        std::string_view expected) {
    return arg_error(command, key,
                     "invalid type " + std::string(value.type_name()) + ", expected " +
                         std::string(expected));
}

inline Error out_of_range(std::string_view command, std::string_view key, const Json& value,
                          std::string_view expected) {
    return arg_error(command, key,
                     "number " + value.dump() + " out of range, expected " + std::string(expected));
}

inline Error not_whole(std::string_view command, std::string_view key, const Json& value,
                       std::string_view expected) {
    return arg_error(command, key,
                     "invalid value " + value.dump() + ", expected " + std::string(expected));
}

// A JSON number that is a whole number within [low, high].
template <class T>
Result<T> whole_number(const Json& args, std::string_view command, std::string_view key, T low,
                       T high, std::string_view type_name) {
    const Json* value = find(args, key);
    if (value == nullptr) {
        return missing(command, key);
    }
    if (value->is_number_unsigned()) {
        auto n = value->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(high)) {
            return out_of_range(command, key, *value, type_name);
        }
        return static_cast<T>(n);
    }
    if (value->is_number_integer()) {
        auto n = value->get<std::int64_t>();
        if (n < static_cast<std::int64_t>(low) || n > static_cast<std::int64_t>(high)) {
            return out_of_range(command, key, *value, type_name);
        }
        return static_cast<T>(n);
    }
    if (value->is_number_float()) {
        double d = value->get<double>();
        if (std::isfinite(d) && std::floor(d) == d && d >= static_cast<double>(low) &&
            d <= static_cast<double>(high)) {
            return static_cast<T>(d);
        }
        return not_whole(command, key, *value, type_name);
    }
    return wrong_type(command, key, *value, type_name);
}

// A value of one JSON kind, taken as it stands.
template <class Is>
Result<Json> value_of_kind(const Json& args, std::string_view command, std::string_view key, Is is,
                           std::string_view expected) {
    const Json* value = find(args, key);
    if (value == nullptr) {
        return missing(command, key);
    }
    if (!is(*value)) {
        return wrong_type(command, key, *value, expected);
    }
    return *value;
}

} // namespace args_detail

// Each reader takes the argument object (anything but an object holds no key) and the command's
// name for the error text.

// A required text. Missing key, null or another type fail.
inline Result<std::string> arg_text(const Json& args, std::string_view command,
                                    std::string_view key) {
    auto value = args_detail::value_of_kind(
        args, command, key, [](const Json& v) { return v.is_string(); }, "a string");
    if (!value) {
        return fail(value.error());
    }
    return value.value().get<std::string>();
}

// An optional text: an absent key and null both give nullopt.
inline Result<std::optional<std::string>>
arg_optional_text(const Json& args, std::string_view command, std::string_view key) {
    const Json* value = args_detail::find(args, key);
    if (value == nullptr || value->is_null()) {
        return std::optional<std::string>();
    }
    if (!value->is_string()) {
        return args_detail::wrong_type(command, key, *value, "a string");
    }
    return std::optional<std::string>(value->get<std::string>());
}

// A whole number from 0 to 4,294,967,295 (1.5, -1 and 2^32 fail; 3.0 passes).
inline Result<std::uint32_t> arg_u32(const Json& args, std::string_view command,
                                     std::string_view key) {
    return args_detail::whole_number<std::uint32_t>(
        args, command, key, 0, std::numeric_limits<std::uint32_t>::max(), "u32");
}

// A whole number that fits a 32-bit signed integer.
inline Result<std::int32_t> arg_i32(const Json& args, std::string_view command,
                                    std::string_view key) {
    return args_detail::whole_number<std::int32_t>(args, command, key,
                                                   std::numeric_limits<std::int32_t>::min(),
                                                   std::numeric_limits<std::int32_t>::max(), "i32");
}

// A whole number from 0 to 18,446,744,073,709,551,615 written without a fraction or an exponent
// (3.0 and 1e2 fail, as does any negative number).
inline Result<std::uint64_t> arg_plain_u64(const Json& args, std::string_view command,
                                           std::string_view key) {
    const Json* value = args_detail::find(args, key);
    if (value == nullptr) {
        return args_detail::missing(command, key);
    }
    // The parser keeps a number written with a fraction or an exponent as a float, and a
    // negative one as a signed integer.
    if (value->is_number_unsigned()) {
        return value->get<std::uint64_t>();
    }
    if (value->is_number_integer()) {
        return args_detail::out_of_range(command, key, *value, "u64");
    }
    if (value->is_number_float()) {
        return args_detail::not_whole(command, key, *value, "u64");
    }
    return args_detail::wrong_type(command, key, *value, "u64");
}

// A JSON boolean.
inline Result<bool> arg_bool(const Json& args, std::string_view command, std::string_view key) {
    auto value = args_detail::value_of_kind(
        args, command, key, [](const Json& v) { return v.is_boolean(); }, "a boolean");
    if (!value) {
        return fail(value.error());
    }
    return value.value().get<bool>();
}

// Any JSON object.
inline Result<Json> arg_object(const Json& args, std::string_view command, std::string_view key) {
    return args_detail::value_of_kind(
        args, command, key, [](const Json& v) { return v.is_object(); }, "an object");
}

// Any JSON value except a missing key.
inline Result<Json> arg_value(const Json& args, std::string_view command, std::string_view key) {
    return args_detail::value_of_kind(
        args, command, key, [](const Json&) { return true; }, "");
}

// The same readers over one page call.
inline Result<std::string> arg_text(const CommandCall& call, std::string_view key) {
    return arg_text(call.args, call.command, key);
}
inline Result<std::optional<std::string>> arg_optional_text(const CommandCall& call,
                                                            std::string_view key) {
    return arg_optional_text(call.args, call.command, key);
}
inline Result<std::uint32_t> arg_u32(const CommandCall& call, std::string_view key) {
    return arg_u32(call.args, call.command, key);
}
inline Result<std::int32_t> arg_i32(const CommandCall& call, std::string_view key) {
    return arg_i32(call.args, call.command, key);
}
inline Result<bool> arg_bool(const CommandCall& call, std::string_view key) {
    return arg_bool(call.args, call.command, key);
}
inline Result<Json> arg_object(const CommandCall& call, std::string_view key) {
    return arg_object(call.args, call.command, key);
}
inline Result<Json> arg_value(const CommandCall& call, std::string_view key) {
    return arg_value(call.args, call.command, key);
}

} // namespace velomar::host
