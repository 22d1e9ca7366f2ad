// The desktop's top-level windows as the host's window operations see them: which exist and in
// which order, what kind each is, its title, program, place and state, and the few things the
// host asks of them (to the front, restore, close, minimise, a picture of their own drawing).
// A window id comes from a client: every call on one that is gone gives none, false or an empty
// value, never a failure of the process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace varoplatform {

using WindowId = uint64_t;

// Desktop pixels; right and bottom exclusive.
struct WindowBox {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  int64_t width() const { return int64_t(right) - left; }
  int64_t height() const { return int64_t(bottom) - top; }
  friend bool operator==(const WindowBox&, const WindowBox&) = default;
};

enum class WindowRole {
  application,
  tool,           // a tool palette, menu, splash, or a window kept off the taskbar
  desktop,        // the desktop background
  taskbar,        // a dock or panel
  task_switcher,  // the Alt+Tab switcher
  app_frame,      // the frame of a packaged app: its program is named by its title
};

// A window's own drawing: 3 bytes a pixel (R, G, B), rows top to bottom.
struct WindowImage {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // The top-level windows, the top of the stacking order first.
  virtual std::vector<WindowId> windows() = 0;
  // The window in front.
  virtual std::optional<WindowId> foreground() = 0;
  virtual bool is_window(WindowId w) = 0;
  // Shown on the desktop; a minimised window still counts.
  virtual bool visible(WindowId w) = 0;
  virtual WindowRole role(WindowId w) = 0;
  virtual bool cloaked(WindowId w) = 0;
  virtual std::optional<WindowId> owner(WindowId w) = 0;
  virtual std::string title(WindowId w) = 0;
  // The program's file; none when it cannot be read.
  virtual std::optional<std::string> program_path(WindowId w) = 0;
  // What the system calls the program (a description or a menu entry's name); none without one.
  virtual std::optional<std::string> program_description(const std::string& path) = 0;
  virtual bool minimised(WindowId w) = 0;
  // The frame; a minimised window's last place. None when it cannot be read.
  virtual std::optional<WindowBox> frame(WindowId w) = 0;
  // The monitors' whole rectangles.
  virtual std::vector<WindowBox> monitors() = 0;
  virtual bool restore(WindowId w) = 0;
  // Asks that the window come to the front; false when the request could not be made.
  virtual bool request_front(WindowId w) = 0;
  virtual bool close(WindowId w) = 0;
  virtual bool minimise(WindowId w) = 0;
  // False while the window's program shows a modal question for it.
  virtual bool enabled(WindowId w) = 0;
  // The program does not answer the system within its time.
  virtual bool hung(WindowId w) = 0;
  virtual bool alt_held() = 0;
  // Puts the frame's top-left corner at (x, y).
  virtual bool move(WindowId w, int32_t x, int32_t y) = 0;
  // The window's own drawing (its client area, without a window manager's decorations), also
  // while it is covered.
  [[nodiscard]] virtual varo::Result<WindowImage> picture(WindowId w) = 0;
};

// The EWMH windows of an X server (empty: DISPLAY), under a window manager that keeps
// _NET_CLIENT_LIST_STACKING. "no X display: ..." when the server cannot be reached.
[[nodiscard]] varo::Result<std::unique_ptr<WindowSystem>> ewmh_window_system(const std::string& display);

}  // namespace varoplatform
