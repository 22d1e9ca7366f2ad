// Pen frames and pad reports as evdev events.
#include "platform/input/evdev_frames.h"

#include <linux/input-event-codes.h>

#include <algorithm>

namespace varoplatform {

// Turns one pen frame or pad report into a full list of evdev events, closed by SYN_REPORT so that
// readers take them as one state. Neither function keeps anything between calls: each list carries
// every axis and key its device has, zeros included, so a release needs no memory of the press.
// UinputPen::inject and UinputPads::report pass the lists to UinputDevice::write.
std::vector<EvdevEvent> pen_events(const PenInput& f, int32_t width, int32_t height) {
  const bool in_range = f.pointer_flags & penflag::kInRange;
  // Contact without range counts as no touch, so pressure and BTN_TOUCH go to 0 together with the
  // tool.
  const bool touching = in_range && (f.pointer_flags & penflag::kInContact);
  const bool rubber = f.pen_flags & penflag::kInverted;
  const bool barrel = f.pen_flags & penflag::kBarrel;
  // An int8_t reaches -128..127, past the axis the pen device declares: 100 becomes 90.
  const auto tilt = [](int8_t t) { return std::clamp<int32_t>(t, -kPenTiltMax, kPenTiltMax); };
  return {
      {EV_ABS, ABS_X, std::clamp(f.x, 0, std::max(width - 1, 0))},
      {EV_ABS, ABS_Y, std::clamp(f.y, 0, std::max(height - 1, 0))},
      {EV_ABS, ABS_PRESSURE, touching ? std::min<int32_t>(int32_t(f.pressure), kPenPressureMax) : 0},
      {EV_ABS, ABS_TILT_X, tilt(f.tilt_x)},
      {EV_ABS, ABS_TILT_Y, tilt(f.tilt_y)},
      {EV_KEY, BTN_TOOL_PEN, in_range && !rubber},
      {EV_KEY, BTN_TOOL_RUBBER, in_range && rubber},
      {EV_KEY, BTN_TOUCH, touching},
      {EV_KEY, BTN_STYLUS, in_range && barrel},
      {EV_SYN, SYN_REPORT, 0},
  };
}

std::vector<EvdevEvent> pad_events(const PadReport& r) {
  struct Button {
    uint16_t bit;
    uint16_t code;
  };
  static constexpr Button kButtons[] = {
      {0x1000, BTN_A},  {0x2000, BTN_B},     {0x4000, BTN_X},      {0x8000, BTN_Y},
      {0x0100, BTN_TL}, {0x0200, BTN_TR},    {0x0020, BTN_SELECT}, {0x0010, BTN_START},
      {0x0400, BTN_MODE}, {0x0040, BTN_THUMBL}, {0x0080, BTN_THUMBR},
  };
  std::vector<EvdevEvent> out;
  for (const Button& b : kButtons) out.push_back({EV_KEY, b.code, (r.buttons & b.bit) ? 1 : 0});
  const auto pressed = [&](uint16_t bit) { return (r.buttons & bit) ? 1 : 0; };
  // Opposite directions held together cancel out: 1 - 1 gives 0, the centred hat.
  out.push_back({EV_ABS, ABS_HAT0X, pressed(0x0008) - pressed(0x0004)});  // right - left
  out.push_back({EV_ABS, ABS_HAT0Y, pressed(0x0002) - pressed(0x0001)});  // down - up
  // ~v keeps -32768..32767 inside its range where -v would not.
  out.push_back({EV_ABS, ABS_X, r.lx});
  // Full up, 32767, becomes -32768 and full down, -32768, becomes 32767; a centred 0 becomes -1.
  out.push_back({EV_ABS, ABS_Y, ~int32_t(r.ly)});
  out.push_back({EV_ABS, ABS_RX, r.rx});
  out.push_back({EV_ABS, ABS_RY, ~int32_t(r.ry)});
  out.push_back({EV_ABS, ABS_Z, r.lt});
  out.push_back({EV_ABS, ABS_RZ, r.rt});
  out.push_back({EV_SYN, SYN_REPORT, 0});
  return out;
}

}  // namespace varoplatform
