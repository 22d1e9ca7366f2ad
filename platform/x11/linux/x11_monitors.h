// The X server's monitors as RandR 1.5 lists them, read in one place for the capture's outputs,
// the display configuration and the client's window operations, so that all of them agree on
// which monitors exist, in which order and where.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace varoplatform::x11 {

struct Monitor {
  std::string randr_name;  // the monitor's own name ("DP-1", or one a client gave it)
  std::string edid_name;   // the EDID's monitor name of its first output; empty without one
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  bool primary = false;
  // Of the first output's CRTC, as 1 (none), 2, 3, 4 for 90, 180, 270 degrees; 0 without one.
  uint32_t rotation = 0;
  // Of the first output's current mode, rounded; 0 without one.
  uint32_t refresh_hz = 0;
  std::vector<unsigned long> outputs;  // RROutput ids
};

// The active monitors in RandR's order; empty when the server has no RandR 1.5.
std::vector<Monitor> read_monitors(Display* d);

// The server's Xft.dpi resource, read afresh; none when it is missing or not a number >= 1.
std::optional<double> xft_dpi(Display* d);

}  // namespace varoplatform::x11
