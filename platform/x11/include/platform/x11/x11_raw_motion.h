// The mouse's own motion while the window holds it captured: XInput 2 raw motion, the device's
// counts before acceleration and before the pointer meets a screen's edge, so motion goes on
// in every direction for as long as the capture lasts. Read on a connection and a thread of its
// own; the window takes the sum of what came each frame.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"

namespace varoplatform {

class RawMotion {
 public:
  virtual ~RawMotion() = default;
  // The motion since the last call (x right, y down, in the device's counts, which a mouse
  // reports as pixels).
  virtual std::pair<double, double> take() = 0;
};

// Starts reading the X display `display` (empty: $DISPLAY); `wake` is called from the reading
// thread after motion came. Errors: "no X display", "no XInput 2.2 on the X server".
varo::Result<std::unique_ptr<RawMotion>> open_x11_raw_motion(const std::string& display, std::function<void()> wake);

}  // namespace varoplatform
