// The session view's magnification of the host's picture, and the region of the picture to ask
// the host to stream while zoomed.
#pragma once

#include <optional>

#include "protocol/records.h"

namespace varopane::client::book {

// All values are fractions of the picture. The visible part is 1/scale square, its top-left at
// the origin, each origin value from 0 to 1 - 1/scale.
struct Zoom {
  static constexpr double kMaxScale = 8;
  double scale = 1;
  double origin_x = 0;
  double origin_y = 0;

  // Multiplies the scale by 1.25^power (1 to 8; 1.0001 or less is exactly 1), keeping the
  // picture point (ax, ay) under the place (px, py) of the view. True when anything moved.
  bool zoom_by(double power, double ax, double ay, double px, double py);
  // Back to the whole picture. True when anything moved.
  bool reset();
  // Pans so the host's pointer, moving from (prev_x, prev_y) to (x, y), stays in view; true
  // when the origin moved.
  bool follow(double prev_x, double prev_y, double x, double y);
  // The region to stream while zoomed: 1.5 times the visible part, centred on it where the
  // picture allows; none when the whole picture would be about as small.
  std::optional<varoproto::Region> overview() const;
  // Whether a streamed region still suits the view: it covers the visible part without being
  // much larger than wanted, or it is the whole picture when no region is wanted.
  bool overview_hit(const varoproto::Region& region) const;

  bool zoomed() const { return scale > kUnzoomed; }

  friend bool operator==(const Zoom&, const Zoom&) = default;

 private:
  static constexpr double kUnzoomed = 1.0001;
};

}  // namespace varopane::client::book
