// The build's constants come from the build system (update/CMakeLists.txt).
#include "update/build.h"

#include <limits>

namespace varoupdate::build {

// Hands out constants fixed at compile time; only the build number needs work, parsed from its
// text on the first call and kept for later ones.
std::string_view version() { return VARO_VERSION; }

std::uint64_t parse_number(std::string_view text) {
  if (text.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently: after
    // 1844674407370955161 a digit 5 still fits, a 6 gives 0.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return n;
}

std::uint64_t number() {
  static const std::uint64_t n = parse_number(VARO_BUILD);
  return n;
}

std::string_view service_address() { return VARO_SERVICE_ADDRESS; }

std::string_view feed_key_file() { return VARO_FEED_KEY "\n"; }

std::string_view development_key() { return VARO_DEVELOPMENT_KEY; }

}  // namespace varoupdate::build
