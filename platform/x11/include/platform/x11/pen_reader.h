// Pen tablets through XInput 2: a pen is a device with a pressure valuator; its raw events give
// the valuators and its pointer the place over the window, read on the window's thread from a
// connection of the reader's own. X cannot hold a pen's events back from the window, so the
// window itself ignores pointer input while the host has the pen; a pen outside the window
// counts as out of range.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace varoplatform {

// One report of the pen, in the window's client pixels.
struct PenReport {
  double x = 0, y = 0;
  bool in_range = false;
  bool contact = false;
  std::optional<float> pressure;  // 0..1 when the pen reports pressure
  float tilt_x = 0, tilt_y = 0, rotation = 0;  // degrees
  bool eraser = false;
  bool barrel = false;
};

// One valuator of a device: its label and range.
struct ValuatorInfo {
  std::string label;  // "Abs Pressure", "Abs Tilt X", ...
  double min = 0, max = 0;
};

// Where a pen's values sit among its valuators; none for a device without pressure (no pen).
struct PenAxes {
  int pressure = -1, tilt_x = -1, tilt_y = -1, rotation = -1;
  ValuatorInfo pressure_range, tilt_x_range, tilt_y_range, rotation_range;
};
std::optional<PenAxes> pen_axes(std::span<const ValuatorInfo> valuators);

// A report from one event's valuator values (nullopt where the event carries none, in which
// case the pen's last value stands in `last`). Tilt is taken as degrees when the range is
// -90..90 or less, else scaled onto -90..90 from the range; rotation onto 0..360.
PenReport pen_report(const PenAxes& axes, std::span<const std::optional<double>> values, const PenReport& last);

class PenReader {
 public:
  virtual ~PenReader() = default;
  // The reports since the last call, oldest first.
  virtual std::vector<PenReport> take() = 0;
};

// Reads the tablets' pens over the window (an X11 Window). "no X display: {name}", "X has no
// XInput 2 for pen tablets".
[[nodiscard]] varo::Result<std::unique_ptr<PenReader>> open_x11_pen_reader(uint64_t window);

}  // namespace varoplatform
