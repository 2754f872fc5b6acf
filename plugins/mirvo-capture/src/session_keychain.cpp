/*
 * Wraps the engine's three Keychain C calls, each with fresh buffers for the result and the
 * failure text; only a zero return counts as success, and the failure text is never read.
 */
#include "session_keychain.hpp"

#include "c_text.hpp"
#include "mirvo_capture.h"

namespace mirvo::plugin {

bool keychain_store(std::string_view text) {
    const auto value = to_c_string(text);
    // When the text cannot become a C string, the engine is never called.
    if (!value) {
        return false;
    }
    CBuffer err(kErrorBufferSize);
    return mirvo_keychain_store(value->c_str(), err.data(), err.capacity()) == 0;
}

std::optional<std::string> keychain_load() {
    CBuffer out(kRecordBufferSize);
    CBuffer err(kErrorBufferSize);
    if (mirvo_keychain_load(out.data(), out.capacity(), err.data(), err.capacity()) != 0) {
        return std::nullopt;
    }
    return out.text();
}

bool keychain_clear() {
    CBuffer err(kErrorBufferSize);
    return mirvo_keychain_clear(err.data(), err.capacity()) == 0;
}

} // namespace mirvo::plugin
