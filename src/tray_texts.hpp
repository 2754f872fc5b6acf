// The tray's texts in English and French, computed from the page's state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velomar::shell {

struct TrayTexts {
    std::string start_timer;
    std::string pause_timer;
    std::string start;
    std::string stop;
    std::string stop_timer;
    std::string show;
    std::string quit;
    // Title and tooltip: the listening word and the timer count, or empty when neither applies.
    std::string status;
};

// French only for the exact locale "fr"; any other text (also "FR", "fr-FR" or "") is English.
TrayTexts tray_texts(bool listening, std::uint64_t timer_count, bool timer_running,
                     std::string_view locale);

} // namespace velomar::shell
