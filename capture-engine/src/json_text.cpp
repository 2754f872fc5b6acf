#include "json_text.hpp"

namespace mirvo {

std::string compactJson(const nlohmann::json& value) {
    const std::string plain = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // A slash can only occur inside a string in JSON text, so escaping every one is exact.
    std::string out;
    out.reserve(plain.size() + 8);
    for (char c : plain) {
        if (c == '/') {
            out += "\\/";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace mirvo
