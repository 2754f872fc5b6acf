// Records as compact JSON texts, with "/" escaped as callers of the engine expect.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace mirvo {

// Compact JSON (no white space) with every "/" written as "\/". Invalid UTF-8 inside strings
// is replaced with U+FFFD rather than failing.
std::string compactJson(const nlohmann::json& value);

} // namespace mirvo
