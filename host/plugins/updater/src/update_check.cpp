/*
 * Fetches the manifest text from the configured endpoint within kManifestLimit, the given fetch
 * rules and the cancel flag, and reads it against the running version.
 */
#include "update_check.hpp"

namespace velomar::host::updater {

Result<std::optional<UpdateOffer>> check_for_update(const std::string& endpoint,
                                                    std::string_view current_version,
                                                    const FetchRules& rules,
                                                    const std::atomic<bool>& cancelled) {
    // An empty endpoint fails before any fetch; fetch errors pass through unchanged.
    if (endpoint.empty()) {
        return fail("No update address is configured.");
    }
    auto text = fetch_text(endpoint, kManifestLimit, rules, cancelled);
    if (!text) {
        return fail(text.error());
    }
    return read_manifest(text.value(), current_version, rules.loopback_http);
}

} // namespace velomar::host::updater
