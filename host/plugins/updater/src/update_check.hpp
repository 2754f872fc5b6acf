// One check at the update endpoint: fetch the manifest and decide whether it offers an update.
#pragma once

#include "download.hpp"
#include "manifest.hpp"

namespace velomar::host::updater {

Result<std::optional<UpdateOffer>> check_for_update(const std::string& endpoint,
                                                    std::string_view current_version,
                                                    const FetchRules& rules,
                                                    const std::atomic<bool>& cancelled);

} // namespace velomar::host::updater
