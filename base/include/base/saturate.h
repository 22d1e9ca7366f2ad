// Converting a floating-point value to an integer without undefined behaviour: out-of-range
// values stop at the type's bounds and NaN gives 0.
#pragma once

#include <cmath>
#include <limits>

namespace varo {

// The nearest integer of type Int to v, rounded half away from zero.
template <class Int>
Int saturating_round(double v) {
  if (std::isnan(v)) return 0;
  v = std::round(v);
  if (v <= double(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
  if (v >= double(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
  return Int(v);
}

// The integer part of v (the fraction dropped) as type Int, stopping at the type's bounds.
template <class Int>
Int saturating_truncate(double v) {
  if (std::isnan(v)) return 0;
  v = std::trunc(v);
  if (v <= double(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
  if (v >= double(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
  return Int(v);
}

}  // namespace varo
