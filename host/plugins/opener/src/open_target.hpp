// What the opener may hand to the desktop: URLs of its scope, and folders of existing items.
#pragma once

#include "velomar/host/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velomar::host::opener {

// The URL's serialization when it parses and lies in the scope.
Result<std::string> url_to_open(std::string_view text, const std::vector<std::string>& allowed,
                                const std::vector<std::string>& denied);

// The folder holding `path`, which must be absolute and exist.
Result<std::filesystem::path> folder_to_reveal(std::string_view path);

} // namespace velomar::host::opener
