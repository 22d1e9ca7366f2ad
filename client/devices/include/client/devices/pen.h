// Pen input for the host: pen reports are kept as samples while the pen belongs to the host
// (over the picture, or in a stroke that began there), and the window collects them once per
// frame. Samples come from the tablet's reports (`varoplatform::PenReader`) through `record`.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/x11/pen_reader.h"

namespace varopane::client::pen {

struct PenSample {
  double x = 0, y = 0;  // window client pixels
  float pressure = 0;   // 0..1
  float tilt_x = 0, tilt_y = 0, rotation = 0;  // degrees
  bool captured = false;  // false marks the pen's leaving
  bool contact = false;
  bool eraser = false;
  bool barrel = false;
  friend bool operator==(const PenSample&, const PenSample&) = default;
};

// Where pen input belongs to the host, in client pixels; left and top inside, right and bottom not.
struct Region {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
};

using PenReport = varoplatform::PenReport;

// The pen's state for one window, used on the window's thread.
class PenState {
 public:
  // Records the report; true when it belongs to the host (and goes no further).
  bool record(const PenReport& report);
  // The samples recorded since the last call, in order; stores the region for what follows.
  std::vector<PenSample> install(std::optional<Region> region);

 private:
  std::optional<Region> region_;
  std::vector<PenSample> samples_;
  bool captured_ = false;
  bool last_contact_ = false;
};

}  // namespace varopane::client::pen
