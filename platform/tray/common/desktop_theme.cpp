// The tray's light or dark look from what the desktop says about its theme.
#include <algorithm>
#include <cctype>

#include "platform/tray/tray_shell.h"

namespace varoplatform {

DesktopTheme desktop_theme(std::optional<std::uint32_t> color_scheme, const std::optional<std::string>& theme_name) {
  if (color_scheme == 1u) return {true, false};
  if (color_scheme == 2u) return {false, true};
  if (!theme_name) return {};
  std::string lower = *theme_name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return {lower.find("dark") != std::string::npos, false};
}

}  // namespace varoplatform
