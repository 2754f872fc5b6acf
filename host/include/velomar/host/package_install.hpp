// Whether the running bundle was installed by the system's package manager.
#pragma once

#include <filesystem>
#include <string_view>

namespace velomar::host {

// The file the Debian package puts beside the launcher. A bundle built here, installed with
// `cmake --install` or unpacked from an update archive has none.
inline constexpr std::string_view kPackageMarkerName = "package-managed";

// True when the launcher's folder holds the package's marker: the package manager then owns the
// desktop entry, the URL scheme's registration and the updates. Takes the launcher's own path
// (AppHandle::launcher_path, from /proc/self/exe), never a path given from outside.
bool installed_by_package(const std::filesystem::path& launcher);

} // namespace velomar::host
