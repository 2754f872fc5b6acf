/*
 * Handles URLs the system opens in the running application. The two entry points are a URL list
 * from the run event and a JSON payload from the deep-link plugin's listener, which
 * register_open_url_listener installs. Each URL is normalized through the host's URL parser. URLs
 * that start with a callback prefix go to the waiting sign-in, and the main window is then shown.
 */
#include "callback_urls.hpp"

#include "mirvo_capture_plugin.hpp"
#include "velomar/host/url.hpp"
#include "window_dock.hpp"

#include <nlohmann/json.hpp>

namespace velomar {
namespace {

// The URL as the host's parser serializes it; the prefixes are compared with that form.
std::optional<std::string> serialized(std::string_view text) {
    auto url = host::parse_url(text);
    // Gives the parser's href() form, or nullopt when the text does not parse.
    return url ? std::optional<std::string>(url->href()) : std::nullopt;
}

} // namespace

bool is_callback_url(std::string_view url) {
    for (std::string_view prefix : {"velomar-mirvo://", "http://127.0.0.1:", "http://localhost:"}) {
        // substr stops at the end of the text, so a URL shorter than the prefix simply compares
        // unequal.
        if (url.substr(0, prefix.size()) == prefix) {
            return true;
        }
    }
    return false;
}

std::optional<std::vector<std::string>> read_open_url_payload(std::string_view payload) {
    // Parsing with exceptions disabled turns malformed JSON into a discarded value instead of
    // throwing.
    nlohmann::json value = nlohmann::json::parse(payload, nullptr, false);
    if (value.is_discarded() || !value.is_array()) {
        return std::nullopt;
    }
    std::vector<std::string> urls;
    for (const auto& element : value) {
        // One non-string element or one invalid URL rejects the whole payload, so none of its URLs
        // is handled.
        if (!element.is_string()) {
            return std::nullopt;
        }
        auto url = serialized(element.get_ref<const std::string&>());
        if (!url) {
            return std::nullopt;
        }
        urls.push_back(std::move(*url));
    }
    return urls;
}

void handle_callback_url(const host::AppHandle& app, const std::string& url) {
    if (!is_callback_url(url)) {
        return;
    }
    // Delivered even when no login is waiting; the window is shown in either case.
    mirvo::plugin::deliver_sign_in_callback(url);
    show_main_window(app);
}

void handle_opened_urls(const host::AppHandle& app, const std::vector<std::string>& urls) {
    for (const auto& text : urls) {
        if (auto url = serialized(text)) {
            handle_callback_url(app, *url);
        }
    }
}

void on_open_url_listener(const host::AppHandle& app, const std::string& payload) {
    auto urls = read_open_url_payload(payload);
    if (!urls) {
        return;
    }
    for (const auto& url : *urls) {
        handle_callback_url(app, url);
    }
}

void register_open_url_listener(const host::DeepLinkState& deep_link, host::AppHandle app) {
    (void)deep_link.on_open_url(
        [app = std::move(app)](const std::string& payload) { on_open_url_listener(app, payload); });
}

} // namespace velomar
