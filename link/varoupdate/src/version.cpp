// The version line. The version and build number come from the build (VARO_VERSION,
// VARO_BUILD_NUMBER); a build without a number is a developer's.
#include "varoupdate/version.h"

#include <cctype>
#include <cstdlib>
#include <string_view>

#ifndef VARO_VERSION
#define VARO_VERSION "0.1.0"
#endif
#ifndef VARO_BUILD_NUMBER
#define VARO_BUILD_NUMBER 0
#endif

namespace varoupdate::feed {

uint32_t build_number() { return VARO_BUILD_NUMBER; }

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
  std::string out = "Varo Pane " VARO_VERSION " (";
  out += build_number() == 0 ? std::string("dev build") : "build " + std::to_string(build_number());
  out += ")";
  if (dev_channel()) out += " dev channel";
  return out;
}

}  // namespace varoupdate::feed
