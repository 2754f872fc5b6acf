// The deep-link plugin "deep-link": the application's URL schemes reach the running instance.
//
// The host is a single instance on the session bus; a second start with URLs hands them to the
// first and exits. At start-up the plugin writes the application's desktop entry
// (MimeType=x-scheme-handler/<scheme>, Exec=<launcher> %u) to $XDG_DATA_HOME/applications and makes
// it the scheme's handler with xdg-mime, so `xdg-open velomar-mirvo://...` reaches the app wherever
// it is installed. Every opened URL is re-sent as the event kOpenUrlEvent, whose payload is the
// JSON array of the URL texts. The page's one command is get_current.
#pragma once

#include "velomar/host/app.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velomar::host {

inline constexpr const char* kOpenUrlEvent = "deep-link://new-url";

// The plugin's managed state. Thread-safe.
class DeepLinkState {
public:
    explicit DeepLinkState(AppHandle app) : app_(std::move(app)) {}

    // The URLs of the latest delivery; nullopt before the first.
    std::optional<std::vector<std::string>> current() const;
    void set_current(std::vector<std::string> urls);

    // Calls `listener` with the payload text of every kOpenUrlEvent (main thread).
    std::uint32_t on_open_url(AppHandle::NativeListener listener) const;

private:
    AppHandle app_;
    mutable std::mutex mutex_;
    std::optional<std::vector<std::string>> current_;
};

Plugin deep_link_plugin();

} // namespace velomar::host
