#include "open_target.hpp"

#include "velomar/host/url_scope.hpp"

#include <algorithm>
#include <system_error>

namespace velomar::host::opener {
namespace {

// "http://*" stands for every http URL, on any port: links to a development web application on
// its own port must open too. Every other pattern means what the access list's matcher says.
bool opener_pattern_matches(const Url& url, std::string_view pattern) {
    if (!url.opaque && pattern.size() == url.scheme.size() + 4 && pattern.starts_with(url.scheme) &&
        pattern.substr(url.scheme.size()) == "://*") {
        return true;
    }
    return url_matches_pattern(url, pattern);
}

bool in_opener_scope(const Url& url, const std::vector<std::string>& allowed,
                     const std::vector<std::string>& denied) {
    auto matches = [&url](const std::string& pattern) {
        return opener_pattern_matches(url, pattern);
    };
    return std::any_of(allowed.begin(), allowed.end(), matches) &&
           std::none_of(denied.begin(), denied.end(), matches);
}

} // namespace

Result<std::string> url_to_open(std::string_view text, const std::vector<std::string>& allowed,
                                const std::vector<std::string>& denied) {
    auto url = parse_url(text);
    if (!url || !in_opener_scope(*url, allowed, denied)) {
        return fail("Not allowed to open url " + std::string(text));
    }
    return url->href();
}

Result<std::filesystem::path> folder_to_reveal(std::string_view path) {
    const std::filesystem::path item(path);
    std::error_code error;
    if (!item.is_absolute() || !std::filesystem::exists(item, error)) {
        return fail("Not an existing absolute path: " + std::string(path));
    }
    const auto normal = item.lexically_normal();
    return normal.has_parent_path() && normal != normal.root_path() ? normal.parent_path() : normal;
}

} // namespace velomar::host::opener
