/*
 * Finds an embedded asset by its request path, decompresses its Brotli bytes and picks a content
 * type from the path's extension. serve_asset ties the other functions together. It maps an empty
 * path or "/" to the window's page, searches the asset list for that key, and decompresses the
 * match through brotli_decompress. Only keys ending in .html also get page_policy's
 * content-security policy.
 */
#include "assets.hpp"

#include <brotli/decode.h>

namespace velomar::host {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

} // namespace

std::string content_type_for(std::string_view path) {
    // Suffixes are checked in order and matched case-sensitively, so ".HTML" or a path with no
    // extension falls through to application/octet-stream.
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html"},   {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},     {".svg", "image/svg+xml"},     {".png", "image/png"},
        {".ico", "image/x-icon"}, {".json", "application/json"}, {".woff2", "font/woff2"},
        {".txt", "text/plain"},
    };
    for (const auto& [suffix, type] : types) {
        if (ends_with(path, suffix)) {
            return std::string(type);
        }
    }
    return "application/octet-stream";
}

std::string page_policy(const Context& context, std::string_view key) {
    // A page with no recorded hashes gets the configured policy unchanged. Hashes {"'X'", "'Y'"}
    // instead give csp + "; script-src 'self' 'X' 'Y'".
    auto hashes = context.csp_hashes.find(key);
    if (hashes == context.csp_hashes.end()) {
        return context.csp;
    }
    std::string policy = context.csp + "; script-src 'self'";
    for (const auto& source : hashes->second) {
        policy += " " + source;
    }
    return policy;
}

Result<std::string> brotli_decompress(const std::uint8_t* data, std::size_t size,
                                      std::size_t plain_size) {
    // The buffer is sized in advance from the recorded plain size. Any result other than success,
    // or any decoded length other than plain_size, counts as a damaged asset.
    std::string out(plain_size, '\0');
    std::size_t decoded = plain_size;
    auto* target = reinterpret_cast<std::uint8_t*>(out.data());
    if (BrotliDecoderDecompress(size, data, &decoded, target) != BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != plain_size) {
        return fail("embedded asset is damaged");
    }
    return out;
}

Result<ServedAsset> serve_asset(const Context& context, std::string_view path) {
    // For example, a window url of "index.html" makes "/" look up the key "/index.html".
    std::string key = path.empty() || path == "/" ? "/" + context.window.url : std::string(path);
    for (const auto& asset : context.assets) {
        if (asset.key != key) {
            continue;
        }
        auto body = brotli_decompress(asset.brotli, asset.brotli_size, asset.plain_size);
        if (!body) {
            return fail(body.error());
        }
        // The csp field stays empty here, so only assets with .html keys carry a policy.
        ServedAsset served{std::move(body.value()), content_type_for(key), ""};
        if (ends_with(key, ".html")) {
            served.csp = page_policy(context, key);
        }
        return served;
    }
    return fail("asset not found: " + key);
}

} // namespace velomar::host
