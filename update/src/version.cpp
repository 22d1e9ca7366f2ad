// The version line. The version and build number are the build's constants; a build without
// a number is a developer's.
#include "update/version.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "update/build.h"

namespace varoupdate::feed {

uint32_t build_number() {
  return uint32_t(std::min<std::uint64_t>(build::number(), std::numeric_limits<uint32_t>::max()));
}

namespace {
bool dev_channel() {
  const char* value = std::getenv("VAROPANE_UPDATE_CHANNEL");
  if (!value) return false;
  std::string_view text = value;
  if (text.size() != 3) return false;
  return std::tolower((unsigned char)text[0]) == 'd' && std::tolower((unsigned char)text[1]) == 'e' &&
         std::tolower((unsigned char)text[2]) == 'v';
}
}  // namespace

std::string version_text() {
  std::string out = "Varo Pane " + std::string(build::version()) + " (";
  out += build_number() == 0 ? std::string("dev build") : "build " + std::to_string(build_number());
  out += ")";
  if (dev_channel()) out += " dev channel";
  return out;
}

}  // namespace varoupdate::feed
