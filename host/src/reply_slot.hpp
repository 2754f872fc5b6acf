// The one answer of a page call, shared by the copies of its Responder.
#pragma once

#include "velomar/host/app.hpp"

#include <atomic>
#include <functional>
#include <string>

namespace velomar::host::detail {

struct ReplySlot {
    // Called once with the answer: ok and the value's JSON text, or not ok and the error text.
    std::function<void(bool ok, std::string text)> deliver;
    std::atomic<bool> answered{false};
    ~ReplySlot() {
        if (!answered.exchange(true) && deliver) {
            deliver(false, Responder::kDroppedText);
        }
    }
};

// The page gets a JSON text {"ok":true,"value":...} or {"ok":false,"error":"..."}; the bridge
// script turns it into the promise's value or its rejection.
std::string reply_envelope(bool ok, const std::string& text);

} // namespace velomar::host::detail
