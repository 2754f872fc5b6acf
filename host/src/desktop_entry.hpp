// The application's desktop entry, which makes it the handler of its URL schemes.
#pragma once

#include "velomar/host/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velomar::host {

// One argument of an Exec line, quoted and escaped as desktop entries require; nullopt for a text
// with control characters, which an Exec line cannot carry.
std::optional<std::string> exec_argument(std::string_view argument);

// The entry's text; nullopt when the launcher's path cannot be written into an Exec line. An
// empty icon name leaves the Icon key out.
std::optional<std::string> desktop_entry_text(std::string_view name,
                                              const std::filesystem::path& launcher,
                                              const std::vector<std::string>& schemes,
                                              std::string_view icon_name = {});

// Writes <applications>/<identifier>.desktop (replacing it whole) and runs
// `xdg-mime default <identifier>.desktop x-scheme-handler/<scheme>` for each scheme. A given PNG
// icon goes beside it into the user's icon theme, <applications>/../icons/hicolor/32x32/apps/
// <identifier>.png, and the entry names it.
Result<void> register_url_schemes(const std::filesystem::path& applications,
                                  const std::string& identifier, std::string_view name,
                                  const std::filesystem::path& launcher,
                                  const std::vector<std::string>& schemes,
                                  std::string_view icon_png = {});

} // namespace velomar::host
