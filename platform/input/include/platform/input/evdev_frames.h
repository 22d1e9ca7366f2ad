// A pen frame and a pad report as the input events of a Linux input device (type, code,
// value), ending with the synchronisation event that makes them one frame. Pure: the uinput
// devices write what these give, and tests read them back.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/input/pad_bus.h"
#include "platform/input/pen.h"

namespace varoplatform {

struct EvdevEvent {
  uint16_t type = 0;
  uint16_t code = 0;
  int32_t value = 0;
  friend bool operator==(const EvdevEvent&, const EvdevEvent&) = default;
};

// The pen's axes: position over a desktop of `width` by `height` pixels, pressure 0..1024,
// tilt -90..90 degrees.
inline constexpr int32_t kPenPressureMax = 1024;
inline constexpr int32_t kPenTiltMax = 90;

// Position (limited to the desktop), pressure (0 unless touching), tilt, then the tool (pen, or
// rubber when the pen is upside down; neither once out of range), touch and barrel button.
std::vector<EvdevEvent> pen_events(const PenInput& frame, int32_t width, int32_t height);

// Buttons as a wired Xbox 360 pad's driver reports them, the cross as a hat, sticks with their
// vertical axes turned (the pad's up is the device's minus), triggers 0..255.
std::vector<EvdevEvent> pad_events(const PadReport& report);

}  // namespace varoplatform
