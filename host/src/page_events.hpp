// The page listeners that the page registered through the event commands, per window, and the
// script that delivers one event to them. Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velomar::host {

class PageListeners {
public:
    void listen(const std::string& window, const std::string& event, std::uint32_t id);
    void unlisten(const std::string& window, const std::string& event, std::uint32_t id);
    void clear_window(const std::string& window); // the page was replaced
    // Listener ids of `event` in `window`.
    std::vector<std::uint32_t> ids(const std::string& window, const std::string& event) const;

private:
    std::map<std::pair<std::string, std::string>, std::set<std::uint32_t>> listeners_;
};

// JavaScript that hands the event to the page's listeners. The JSON is written with every
// non-ASCII character escaped, so it is a plain JavaScript literal that no payload can break out
// of.
std::string delivery_script(std::string_view event, const std::vector<std::uint32_t>& ids,
                            const nlohmann::json& payload);

} // namespace velomar::host
