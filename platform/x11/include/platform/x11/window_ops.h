// Small native operations on the client's window and on the monitors that the toolkit does not
// offer: placing the window exactly and above others, turning it into the small tool window of
// the put-away corner and back, where it and the pointer are, and the monitors with their work
// areas and scale. Failures of the window system are ignored: an operation that cannot read
// anything gives nothing or zeros.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace varoplatform {

// Screen pixels.
struct ScreenRect {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

struct MonitorInfo {
  std::string name;
  ScreenRect bounds;
  ScreenRect work;     // without panels and docks
  double scale = 1.0;  // Xft.dpi / 96, 1.0 when the resource is missing
};

// What enter_corner saves to undo itself.
struct WindowRestore {
  ScreenRect frame;  // the outer frame's place and the client area's size
  bool maximised_horizontally = false, maximised_vertically = false, fullscreen = false;
  bool above = false, skip_taskbar = false, skip_pager = false;
  bool takes_focus = true;
};

// A screen coordinate from a floating value: `round` to the nearest (halves away from zero),
// else cut toward zero; clamped into 32 bits; not a number gives 0.
int32_t to_screen(double v, bool round);

class WindowOps {
 public:
  virtual ~WindowOps() = default;
  // Topmost at the rectangle (rounded to the nearest), without taking the focus.
  virtual void move_window(uint64_t window, const ScreenRect& r) = 0;
  // Leaves the taskbar and never takes the focus, topmost at the rectangle (cut toward zero).
  // Nothing, and no change, when the window's state cannot be read.
  virtual std::optional<WindowRestore> enter_corner(uint64_t window, const ScreenRect& r) = 0;
  // Undoes enter_corner and asks the window manager to activate the window.
  virtual void bring_to_front(uint64_t window, const WindowRestore& saved) = 0;
  // The outer frame on the screen; zeros when it cannot be read.
  virtual ScreenRect window_rect(uint64_t window) = 0;
  // The pointer on the screen; 0, 0 when it cannot be read.
  virtual std::pair<double, double> cursor_pos() = 0;
  // Whether the primary or the secondary pointer button is held, wherever the pointer is.
  virtual bool pointer_buttons_down() = 0;
  virtual std::vector<MonitorInfo> monitors() = 0;
};

// The operations over a connection of their own to the X server. "no X display: {name}".
[[nodiscard]] varo::Result<std::unique_ptr<WindowOps>> open_x11_window_ops();

}  // namespace varoplatform
