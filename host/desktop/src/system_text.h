// A text another program gave the display server (a window's title, a monitor's name) as the
// host hands it on: no longer than a system buffer of that many UTF-16 units holds, and UTF-8
// that is whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/text.h"

namespace varopane::host {

// At most `units` UTF-16 code units of the text, cut before a character that would not fit
// (one outside the Basic Multilingual Plane takes two); each malformed UTF-8 sequence becomes
// one U+FFFD.
inline std::string system_text(std::string_view bytes, std::size_t units) {
  std::u32string kept;
  std::size_t used = 0;
  // No character takes more than four bytes: what lies past four a unit is never kept.
  for (char32_t c : varo::utf8_decode(bytes.substr(0, 4 * units))) {
    const std::size_t need = c >= 0x10000 ? 2 : 1;
    if (used + need > units) break;
    used += need;
    kept.push_back(c);
  }
  return varo::utf8_encode(kept);
}

}  // namespace varopane::host
