// Readers of a command's JSON argument object. A failure is the host's argument error text, which
// names the argument and the command; the command answers it as its rejection and does no work.
#pragma once

#include "velomar/host/app.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velomar::host {

// A required text. Missing key, null or another type fail.
Result<std::string> arg_text(const CommandCall& call, std::string_view key);
// An optional text: an absent key and null both give nullopt.
Result<std::optional<std::string>> arg_optional_text(const CommandCall& call, std::string_view key);
// A whole number from 0 to 4,294,967,295 (1.5, -1 and 2^32 fail).
Result<std::uint32_t> arg_u32(const CommandCall& call, std::string_view key);
// A whole number that fits a 32-bit signed integer.
Result<std::int32_t> arg_i32(const CommandCall& call, std::string_view key);
Result<bool> arg_bool(const CommandCall& call, std::string_view key);
// Any JSON object.
Result<Json> arg_object(const CommandCall& call, std::string_view key);
// Any JSON value except a missing key.
Result<Json> arg_value(const CommandCall& call, std::string_view key);

} // namespace velomar::host
