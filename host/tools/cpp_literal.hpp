// C++ source text for generated tables.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace velomar::tools {

// A narrow string literal holding exactly `text`'s bytes.
inline std::string cpp_literal(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out.push_back(static_cast<char>(c));
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\%03o", c);
            out += escape;
        }
    }
    return out + "\"";
}

} // namespace velomar::tools
