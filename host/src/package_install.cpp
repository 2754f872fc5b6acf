/*
 * Detects the package marker file beside the launcher; filesystem errors read as false instead of
 * throwing.
 */
#include "velomar/host/package_install.hpp"

#include <system_error>

namespace velomar::host {

bool installed_by_package(const std::filesystem::path& launcher) {
    std::error_code error;
    return std::filesystem::is_regular_file(launcher.parent_path() / kPackageMarkerName, error);
}

} // namespace velomar::host
