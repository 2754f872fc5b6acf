#include "callback_urls.hpp"

#include "mirvo/plugin/sign_in.hpp"
#include "url_serialization.hpp"
#include "window_dock.hpp"

#include <nlohmann/json.hpp>

namespace velomar {

bool is_callback_url(std::string_view url) {
    for (std::string_view prefix : {"velomar-mirvo://", "http://127.0.0.1:", "http://localhost:"}) {
        if (url.substr(0, prefix.size()) == prefix) {
            return true;
        }
    }
    return false;
}

std::optional<std::vector<std::string>> read_open_url_payload(std::string_view payload) {
    nlohmann::json value = nlohmann::json::parse(payload, nullptr, false);
    if (value.is_discarded() || !value.is_array()) {
        return std::nullopt;
    }
    std::vector<std::string> urls;
    for (const auto& element : value) {
        if (!element.is_string()) {
            return std::nullopt;
        }
        auto url = serialize_url(element.get_ref<const std::string&>());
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
    mirvo::plugin::deliver_sign_in_callback(url);
    show_main_window(app);
}

void handle_opened_urls(const host::AppHandle& app, const std::vector<std::string>& urls) {
    for (const auto& text : urls) {
        if (auto url = serialize_url(text)) {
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
