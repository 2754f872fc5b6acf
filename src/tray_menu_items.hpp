// The handles of the seven tray items, kept as the application's managed state.
#pragma once

#include "velomar/tray/tray.hpp"

#include <atomic>

namespace velomar::shell {

struct TrayMenuItems {
    tray::MenuItem start_timer;
    tray::MenuItem pause_timer;
    tray::MenuItem start;
    tray::MenuItem stop;
    tray::MenuItem stop_timer;
    tray::MenuItem show;
    tray::MenuItem quit;
    // The listening state of the last refresh that reached the image step. Read and written by
    // one exchange, so two refreshes can neither both skip nor both make an image change.
    std::atomic<bool> icon_listening{false};
};

} // namespace velomar::shell
