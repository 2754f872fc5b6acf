/*
 * Every Responder copy shares one ReplySlot; whichever answer first claims its answered flag is
 * the only one delivered, and a slot destroyed unanswered reports the dropped text.
 */
#include "reply_slot.hpp"

namespace velomar::host {

namespace detail {

std::string reply_envelope(bool ok, const std::string& text) {
    // A success value is inserted as it stands, so it must already be JSON text; error text is
    // escaped by the JSON dump.
    if (ok) {
        return "{\"ok\":true,\"value\":" + text + "}";
    }
    Json error = {{"ok", false}, {"error", text}};
    return error.dump(-1, ' ', true, Json::error_handler_t::replace);
}

} // namespace detail

Responder::Responder(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}

bool Responder::resolve(Json value) const {
    if (!slot_ || slot_->answered.exchange(true)) {
        return false;
    }
    slot_->deliver(true, value.dump(-1, ' ', true, Json::error_handler_t::replace));
    return true;
}

bool Responder::resolve_json_text(std::string json_text) const {
    // Invalid text becomes a rejection, which itself claims the slot.
    if (!Json::accept(json_text)) {
        return reject("The command's answer is not JSON.");
    }
    if (!slot_ || slot_->answered.exchange(true)) {
        return false;
    }
    slot_->deliver(true, std::move(json_text));
    return true;
}

bool Responder::reject(std::string text) const {
    if (!slot_ || slot_->answered.exchange(true)) {
        return false;
    }
    slot_->deliver(false, std::move(text));
    return true;
}

bool Responder::answered() const {
    return !slot_ || slot_->answered.load();
}

} // namespace velomar::host
