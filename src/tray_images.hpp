// The two tray images (PNG, 36 x 36, a white glyph in a dark outline), compiled in from icons/.
#pragma once

#include <cstdint>
#include <span>

namespace velomar::shell {

std::span<const std::uint8_t> idle_tray_png();
std::span<const std::uint8_t> listening_tray_png();
// The 128 x 128 application icon, for the about panel.
std::span<const std::uint8_t> app_icon_png();

} // namespace velomar::shell
