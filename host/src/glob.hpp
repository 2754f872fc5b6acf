// Whole-text pattern match where '*' stands for any run of characters (also none).
#pragma once

#include <string_view>

namespace velomar::host {

bool glob_match(std::string_view pattern, std::string_view text);

} // namespace velomar::host
