// A loop of window events on one thread, for small windows of our own drawing: messages posted
// from any thread (they wake the loop), timers, one procedure per window, nested loops for
// dialogs. Windows are a hidden message window or a pane showing a picture we draw. Backends:
// Xlib, and headless with a virtual clock and scripted input for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace varoplatform {

using WindowId = std::uint32_t;  // 0: none

struct WindowRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const WindowRect&, const WindowRect&) = default;
};

struct LoopEvent {
  enum class Kind : std::uint8_t {
    Posted,      // `message` from post()
    Timer,       // `timer`
    Close,       // the close box (or another program asked)
    Paint,       // the window needs its picture
    MouseMove,   // x, y
    LeftDown,    // x, y
    LeftUp,      // x, y
    MouseLeave,
    Wheel,       // x, y, wheel (+120 a notch away from the user)
    DpiChanged,  // dpi
    SettingChanged,
  };
  Kind kind = Kind::Posted;
  WindowId window = 0;
  std::uint32_t message = 0;
  std::uint32_t timer = 0;
  std::int32_t x = 0, y = 0;
  std::int32_t wheel = 0;
  std::uint32_t dpi = 96;
};

struct PaneOptions {
  std::string title;
  std::int32_t width = 0, height = 0;  // client size
  bool tool_window = false;            // no taskbar entry
  bool topmost = false;
  // BGRA icon pictures (square, rows from the top), as many sizes as wanted.
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> icons;
};

// Posts to a loop from any thread; outlives the loop (posting then fails).
class LoopPoster {
 public:
  virtual ~LoopPoster() = default;
  // False when the loop or the window is gone.
  virtual bool post(WindowId window, std::uint32_t message) = 0;
};

class WindowLoop {
 public:
  using Procedure = std::function<void(const LoopEvent&)>;
  virtual ~WindowLoop() = default;

  // A window that is never shown and only takes posted messages, timers and Close.
  virtual WindowId create_message_window(Procedure procedure) = 0;
  // A pane, created hidden.
  [[nodiscard]] virtual varo::Result<WindowId> create_pane(const PaneOptions& pane, Procedure procedure) = 0;
  // Removes the window; its pending posts and timers are dropped.
  virtual void destroy(WindowId window) = 0;

  virtual std::shared_ptr<LoopPoster> poster() = 0;
  virtual void set_timer(WindowId window, std::uint32_t id, std::chrono::milliseconds after) = 0;
  virtual void kill_timer(WindowId window, std::uint32_t id) = 0;

  // Runs until quit(); the first quit ends the outermost loop.
  virtual void run() = 0;
  // Runs a nested loop until `done` holds (checked after every event); false when quit() came
  // first.
  virtual bool run_until(const std::function<bool()>& done) = 0;
  virtual void quit() = 0;

  // Panes.
  virtual void show(WindowId pane, bool activate) = 0;
  virtual void hide(WindowId pane) = 0;
  virtual bool visible(WindowId pane) = 0;
  // The outer frame on the screen, and how much the frame adds to the client size.
  virtual WindowRect frame_rect(WindowId pane) = 0;
  virtual WindowRect frame_extents(WindowId pane) = 0;  // x, y: left and top; width, height: added
  // Moves the outer frame to x, y and makes the client area width × height.
  virtual void place(WindowId pane, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) = 0;
  virtual WindowRect work_area() = 0;
  virtual std::uint32_t dpi(WindowId pane) = 0;
  // Asks for a Paint event soon (coalesced).
  virtual void invalidate(WindowId pane) = 0;
  // Shows a picture in the pane's client area: 32-bit pixels 0x00RRGGBB, rows from the top.
  virtual void present(WindowId pane, const std::uint32_t* pixels, std::int32_t width, std::int32_t height,
                       std::int32_t stride_bytes) = 0;

  // Asks the window manager to draw the pane's frame in its dark look, or its light one; one
  // that has no such looks draws what it draws.
  virtual void set_dark_frame(WindowId pane, bool dark) {
    (void)pane;
    (void)dark;
  }

  // Offers the text as the desktop's clipboard (the CLIPBOARD selection on X11) while the loop
  // runs.
  virtual void set_clipboard(const std::string& text) = 0;

  virtual const varo::Clock& clock() = 0;

  // Another source of events on the loop's thread: `ready` runs when `fd` can be read and once
  // before every wait (a library may already hold input it read from the descriptor); it says
  // whether it handled anything. One watch per descriptor.
  virtual void watch(int fd, std::function<bool()> ready) = 0;
  virtual void unwatch(int fd) = 0;
};

// The Xlib loop on its own connection; "no X display: NAME" when it cannot be opened.
[[nodiscard]] varo::Result<std::unique_ptr<WindowLoop>> open_x11_window_loop();

// The headless loop: time is a virtual clock the test moves; input is scripted.
class HeadlessWindowLoop : public WindowLoop {
 public:
  // Delivers an event to the window's procedure as the loop would (the window must exist).
  virtual void inject(const LoopEvent& event) = 0;
  // Delivers everything due: posts, timers up to now, paints. Returns when nothing is left.
  virtual void drain() = 0;
  // Moves the clock, firing timers on their way, then drains.
  virtual void advance(std::chrono::milliseconds by) = 0;
  virtual void set_work_area(WindowRect area) = 0;
  // The DPI a pane reports; the test then injects DpiChanged.
  virtual void set_dpi(WindowId pane, std::uint32_t dpi) = 0;
  // The last picture presented in a pane (0x00RRGGBB), its size, and whether showing it took
  // the focus.
  virtual std::vector<std::uint32_t> picture(WindowId pane, std::int32_t* width, std::int32_t* height) = 0;
  virtual bool activated(WindowId pane) = 0;
  virtual bool destroyed(WindowId window) = 0;
  virtual const std::string& clipboard() = 0;
  virtual varo::VirtualClock& virtual_clock() = 0;
};
std::unique_ptr<HeadlessWindowLoop> make_headless_window_loop();

// A loop for a process that shows nothing: message windows, posts and timers on the real clock,
// and watches; it makes no panes ("this tray shows no windows").
[[nodiscard]] varo::Result<std::unique_ptr<WindowLoop>> open_plain_window_loop();

}  // namespace varoplatform
