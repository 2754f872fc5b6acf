#include "update_check.hpp"

namespace velomar::host::updater {

Result<std::optional<UpdateOffer>> check_for_update(const std::string& endpoint,
                                                    std::string_view current_version,
                                                    const std::atomic<bool>& cancelled) {
    if (endpoint.empty()) {
        return fail("No update address is configured.");
    }
    auto text = fetch_text(endpoint, kManifestLimit, cancelled);
    if (!text) {
        return fail(text.error());
    }
    return read_manifest(text.value(), current_version);
}

} // namespace velomar::host::updater
