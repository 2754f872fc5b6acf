/*
 * Keeps listener ids in a set per window and event pair, and builds the script that hands one
 * event to them.
 */
#include "page_events.hpp"

namespace velomar::host {

// A repeated id is kept once.
void PageListeners::listen(const std::string& window, const std::string& event, std::uint32_t id) {
    listeners_[{window, event}].insert(id);
}

void PageListeners::unlisten(const std::string& window, const std::string& event,
                             std::uint32_t id) {
    auto it = listeners_.find({window, event});
    if (it == listeners_.end()) {
        return;
    }
    it->second.erase(id);
    // Emptied sets are erased, so the map holds only pairs that still have listeners.
    if (it->second.empty()) {
        listeners_.erase(it);
    }
}

void PageListeners::clear_window(const std::string& window) {
    for (auto it = listeners_.begin(); it != listeners_.end();) {
        // Walks every entry, since the window is only the first half of each key.
        it = it->first.first == window ? listeners_.erase(it) : std::next(it);
    }
}

std::vector<std::uint32_t> PageListeners::ids(const std::string& window,
                                              const std::string& event) const {
    auto it = listeners_.find({window, event});
    if (it == listeners_.end()) {
        return {};
    }
    // Ids come out in ascending order, as the set holds them.
    return {it->second.begin(), it->second.end()};
}

std::string delivery_script(std::string_view event, const std::vector<std::uint32_t>& ids,
                            const nlohmann::json& payload) {
    nlohmann::json message = {{"event", event}, {"ids", ids}, {"payload", payload}};
    // The guard makes the script do nothing when the page defines no delivery hook; invalid UTF-8
    // in the payload becomes the replacement character instead of throwing.
    return "window.__VELOMAR_HOST_DELIVER__&&window.__VELOMAR_HOST_DELIVER__(" +
           message.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ");";
}

} // namespace velomar::host
