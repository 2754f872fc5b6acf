// The application's configuration as the host consumes it: one immutable record generated into
// the executable at build time. Plain data; nothing here is read from disk at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velomar::host {

struct PackageInfo {
    std::string name;    // product name, also the window title
    std::string version; // semantic version text
    unsigned major = 0, minor = 0, patch = 0;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct WindowConfig {
    std::string label;
    std::string url; // asset path of the page, without the leading "/"
    std::string title;
    int width = 800, height = 600;
    int min_width = 0, min_height = 0; // 0: not set
    bool resizable = true, closable = true;
    bool decorations = true, visible = true, focus = true;
    bool fullscreen = false, maximized = false, always_on_top = false;
};

// One embedded file: a Brotli stream that lives in the executable's read-only data.
struct Asset {
    std::string_view key; // "/index.html", "/assets/index-....js"
    const std::uint8_t* brotli = nullptr;
    std::size_t brotli_size = 0;
    std::size_t plain_size = 0;
};

// One key of the resolved access list.
struct AccessEntry {
    bool local = true;                     // only the embedded page may call it
    std::vector<std::string> windows;      // window label patterns, matched whole
    std::vector<std::string> allowed_urls; // URL scope (empty: the command takes no URL)
    std::vector<std::string> denied_urls;
};

struct AccessList {
    std::map<std::string, AccessEntry, std::less<>> allowed; // by command key
    std::map<std::string, bool, std::less<>> denied;         // keys denied everywhere
    std::map<std::string, std::vector<std::string>, std::less<>>
        global_scopes; // plugin -> URL patterns
};

struct DeepLinkConfig {
    std::vector<std::string> desktop_schemes;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey; // base64 minisign public key
};

struct Context {
    PackageInfo package;
    std::string identifier;
    std::string_view icon_png; // the 32 x 32 application icon, PNG bytes in read-only data
    WindowConfig window;
    std::string csp; // the page policy without script hashes
    std::vector<Asset> assets;
    std::map<std::string, std::vector<std::string>, std::less<>> csp_hashes; // asset key -> sources
    DeepLinkConfig deep_link;
    UpdaterConfig updater;
    AccessList access;
};

} // namespace velomar::host
