// The system's own text for an errno value (thread-safe).
#pragma once

#include <string>
#include <system_error>

namespace mirvo::plugin {

inline std::string system_text(int code) {
    return std::system_category().message(code);
}

} // namespace mirvo::plugin
