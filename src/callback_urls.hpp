// URLs the system hands the running application: an accepted sign-in callback goes to the waiting
// `login` and brings the window to the front. Main thread.
//
// Each opened URL arrives twice, as the host's run event and as the deep-link plugin's event; the
// first accepted delivery completes the sign-in, the second only shows the window again.
#pragma once

#include "velomar/host/app.hpp"
#include "velomar/host/deep_link_plugin.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velomar {

// "velomar-mirvo://", "http://127.0.0.1:" or "http://localhost:" at the start, byte for byte.
bool is_callback_url(std::string_view url);

// The deep-link event's payload: a JSON array of texts, each a valid URL, nothing but white space
// after it. The URLs in their standard serialization, or nullopt for the whole payload.
std::optional<std::vector<std::string>> read_open_url_payload(std::string_view payload);

// An accepted callback URL is handed to a waiting sign-in (if any) and the window is shown; any
// other text is dropped.
void handle_callback_url(const host::AppHandle& app, const std::string& url);

// The run event's URLs: each valid one in its standard serialization, in order.
void handle_opened_urls(const host::AppHandle& app, const std::vector<std::string>& urls);

// The listener of the deep-link plugin's opened-URL event.
void on_open_url_listener(const host::AppHandle& app, const std::string& payload);

// Registers on_open_url_listener on the deep-link plugin's event, keeping a copy of `app`.
void register_open_url_listener(const host::DeepLinkState& deep_link, host::AppHandle app);

} // namespace velomar
