// BT.709 with studio levels from full-range RGB, in 15-bit fixed point (the widest that SSE2's
// 16-bit multiplies take): luma spans 16-235, colour difference 16-240. Shared by the
// conversion at the desktop's own size and the scaled one.
#pragma once

#include <cstdint>

namespace varopane::host::bt709 {

constexpr double kKr = 0.2126, kKb = 0.0722, kKg = 1 - kKr - kKb;
constexpr int kShift = 15;
constexpr int32_t fixed(double v) { return int32_t(v * double(1 << kShift) + (v < 0 ? -0.5 : 0.5)); }
constexpr double kCbScale = 224.0 / 255 / (2 * (1 - kKb)), kCrScale = 224.0 / 255 / (2 * (1 - kKr));
constexpr int32_t kYr = fixed(kKr * 219 / 255), kYg = fixed(kKg * 219 / 255), kYb = fixed(kKb * 219 / 255);
constexpr int32_t kUr = fixed(-kKr * kCbScale), kUg = fixed(-kKg * kCbScale), kUb = fixed((1 - kKb) * kCbScale);
constexpr int32_t kVr = fixed((1 - kKr) * kCrScale), kVg = fixed(-kKg * kCrScale), kVb = fixed(-kKb * kCrScale);

}  // namespace varopane::host::bt709
