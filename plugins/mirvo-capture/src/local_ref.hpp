// The listens folder and the rule for recording references.
#pragma once

#include "plugin_result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace mirvo::plugin {

inline constexpr const char* kInvalidLocalRef = "Invalid localRef.";

// Trims Unicode White_Space from both ends of UTF-8 text.
std::string trim_white_space(std::string_view text);

// The trimmed reference, or "Invalid localRef." when it is empty, ".", or holds "/", "\" or
// "..". An accepted reference is safe to use as one path component.
Result<std::string> validate_local_ref(std::string_view local_ref);

// <app data folder>/listens, created with its parents on every call and set to 0700; the data
// folder is set to 0700 when it allows its group or others anything.
Result<std::filesystem::path> listens_dir(const Result<std::filesystem::path>& app_data_dir);

// A path as text for the engine: its bytes decoded as UTF-8, invalid sequences replaced.
std::string path_text(const std::filesystem::path& path);

} // namespace mirvo::plugin
