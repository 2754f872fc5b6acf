/*
 * Turns the text of an update manifest into an optional offer and checks the archive address it
 * names. read_manifest parses the JSON without exceptions and reads each field through text_field.
 * It compares the offered version with the running one using the semver functions, and only for a
 * newer version goes on to the notes, the date and this platform's entry. The entry's URL passes
 * through check_update_url, which parses it with libcurl's URL API and judges the scheme and host
 * curl extracts; loopback_host decides which hosts may use plain http.
 */
#include "manifest.hpp"

#include "semver.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <memory>
#include <nlohmann/json.hpp>

namespace velomar::host::updater {
namespace {

using Json = nlohmann::json;

// Deleters that free the curl URL handle and the strings curl hands out on every return path.
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// Returns a copy of one part of the parsed URL, or nothing when curl cannot give it; the
// curl-allocated text is freed when owned leaves scope.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, 0) != CURLUE_OK) {
        return std::nullopt;
    }
    CurlText owned(raw);
    return std::string(raw);
}

bool loopback_host(const std::string& host) {
    if (host == "localhost" || host == "[::1]") {
        return true;
    }
    // 127.0.0.0/8 as four plain decimal numbers (inet_pton takes no other form): anything else,
    // "127.0.0.1.2" or "127.0.0.08" too, curl would take as a name and look up.
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// A missing key and a JSON null both count as absent: an error when required, an empty text
// otherwise; any other non-string value fails.
Result<std::string> text_field(const Json& object, const char* key, bool required) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        if (required) {
            return fail(std::string("The update manifest has no \"") + key + "\".");
        }
        return std::string();
    }
    if (!it->is_string()) {
        return fail(std::string("The update manifest's \"") + key + "\" is not a text.");
    }
    return it->get<std::string>();
}

} // namespace

Result<void> check_update_url(std::string_view text, bool loopback_http) {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    // curl_url_set needs a NUL-terminated string, which a string_view does not promise, hence the
    // copy.
    const std::string copy(text);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) {
        return fail("The update address is not a valid URL.");
    }
    const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    const auto host = url_part(url.get(), CURLUPART_HOST);
    if (!scheme || !host) {
        return fail("The update address is not a valid URL.");
    }
    // Plain http passes only when the flag allows it and the host curl parsed is a loopback name
    // or address; every other scheme is refused.
    if (*scheme == "https" || (loopback_http && *scheme == "http" && loopback_host(*host))) {
        return {};
    }
    return fail("The update address must use https.");
}

Result<std::optional<UpdateOffer>>
read_manifest(std::string_view json_text, std::string_view current_version, bool loopback_http) {
    // With exceptions off, bad JSON yields a discarded value instead of throwing; valid JSON that
    // is an array or a number fails the object check.
    Json manifest = Json::parse(json_text, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) {
        return fail("The update manifest is not valid JSON.");
    }
    auto version = text_field(manifest, "version", true);
    if (!version) {
        return fail(version.error());
    }
    auto offered = parse_semver(version.value());
    if (!offered) {
        return fail("The update manifest's version is " + offered.error() + ".");
    }
    auto running = parse_semver(current_version);
    if (!running) {
        return fail("The running version is " + running.error() + ".");
    }
    // An equal or older version is no offer and no error, and the rest of the manifest is then not
    // read. For example, an offered 1.15.0 ranks above a running 1.15.0-rc.1, so it is an offer.
    if (compare_precedence(offered.value(), running.value()) <= 0) {
        return std::optional<UpdateOffer>();
    }
    UpdateOffer offer;
    offer.version = version.value();
    auto notes = text_field(manifest, "notes", false);
    auto date = text_field(manifest, "pub_date", false);
    if (!notes || !date) {
        return fail(!notes ? notes.error() : date.error());
    }
    offer.notes = notes.value();
    offer.pub_date = date.value();
    const auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object()) {
        return fail("The update manifest has no \"platforms\".");
    }
    // Only the kPlatform key is consulted; entries for other platforms are ignored.
    const auto entry = platforms->find(std::string(kPlatform));
    if (entry == platforms->end() || !entry->is_object()) {
        return fail("The update manifest offers nothing for " + std::string(kPlatform) + ".");
    }
    auto url = text_field(*entry, "url", true);
    auto signature = text_field(*entry, "signature", true);
    if (!url || !signature) {
        return fail(!url ? url.error() : signature.error());
    }
    // The archive address must pass the scheme and host rule; a refused one fails the whole
    // manifest rather than yielding an offer without it.
    if (auto allowed = check_update_url(url.value(), loopback_http); !allowed) {
        return fail(allowed.error());
    }
    offer.url = url.value();
    offer.signature = signature.value();
    return std::optional<UpdateOffer>(std::move(offer));
}

} // namespace velomar::host::updater
