// The rate-control words of the host's options.
#include "host/picture/picture.h"

namespace varopane::host {

// Turns rate-control modes into words and back; the two functions share spellings, so a change to
// one needs the other.
const char* rate_control_word(RateControl mode) {
  switch (mode) {
    case RateControl::cbr: return "cbr";
    case RateControl::vbr: return "vbr";
    case RateControl::ldvbr: return "ldvbr";
  }
  return "cbr";
}

// The match is exact and case-sensitive: "CBR" or an empty word gives nullopt, not cbr.
std::optional<RateControl> parse_rate_control(std::string_view word) {
  if (word == "cbr") return RateControl::cbr;
  if (word == "vbr") return RateControl::vbr;
  if (word == "ldvbr") return RateControl::ldvbr;
  return std::nullopt;
}

}  // namespace varopane::host
