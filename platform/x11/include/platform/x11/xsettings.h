// Reading the XSETTINGS that a desktop's settings manager keeps in the _XSETTINGS_SETTINGS
// property of the owner of _XSETTINGS_S<screen> (freedesktop.org's XSETTINGS protocol).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace varoplatform::x11 {

// The string setting `name` of the property's bytes; none when it is not there, is not a
// string, or the bytes do not read as settings (every length is checked against what is there).
std::optional<std::string> xsettings_string(std::span<const std::uint8_t> property, std::string_view name);

}  // namespace varoplatform::x11
