// The host's top-level windows: the window list (title, program, display, in front,
// minimised), bringing a window to the front, the keyboard following the display the client
// looks at, the task switcher, closing and minimising with the question a program may ask
// first, and window pictures.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "host/neighbours/neighbours.h"
#include "host/desktop/toplevel.h"
#include "platform/x11/windows.h"

namespace varopane::host::toplevel {

// Every call takes a window id a client may have made up: a window that is gone gives none or
// false.

using varoplatform::WindowBox;
using varoplatform::WindowId;
using varoplatform::WindowSystem;

struct TopWindow {
  std::string title;
  std::string app;
  std::optional<uint32_t> display;
  WindowId id = 0;
  bool focused = false;
  bool minimized = false;
  friend bool operator==(const TopWindow&, const TopWindow&) = default;
};

struct BlockingPopup {
  WindowId window = 0;
  bool is_popup = false;
  bool responsive = true;
  friend bool operator==(const BlockingPopup&, const BlockingPopup&) = default;
};

struct WindowPicture {
  std::vector<uint8_t> rgb;
  uint32_t width = 0, height = 0;
};

// How the window operations reach the system and time.
struct WindowContext {
  WindowSystem* system = nullptr;
  varo::Clock* clock = &varo::real_clock();
  // Taps Alt down, up, down, up and waits for it; empty: no taps.
  std::function<void()> tap_alt;
};

// An application window the lists and actions work with: visible, not a tool, desktop, dock or
// switcher, not owned by another window and not cloaked.
bool is_listed(WindowSystem& system, WindowId w);
// The whole rectangle of the monitor holding most of the window's frame (a minimised window:
// its last place); none when the frame or the monitors cannot be read.
std::optional<WindowBox> monitor_rect(WindowSystem& system, WindowId w);
// The program's name: a packaged app's title, else the program's description when it is not
// blank, else its file name without its extension; empty when the program cannot be read.
std::string app_name(WindowSystem& system, WindowId w);
// The listed windows with a title (at most 512 UTF-16 units of it, whole UTF-8), top first;
// `focused` the one in front (or its root owner).
std::vector<TopWindow> list_windows(WindowSystem& system, const std::vector<HostDisplay>& displays);
// The window in front and its monitor; none for the desktop, a minimised or hidden window.
std::optional<std::pair<WindowId, WindowBox>> foreground_window(WindowSystem& system);
// Restores the window (and its minimised root owner), asks for it in front, taps Alt when it did
// not come, and gives its monitor.
std::optional<WindowBox> activate(const WindowContext& context, WindowId w);
// Gives the keyboard to the top window on monitor `m` (or that monitor's dock), unless the window
// in front is already there or fills its own monitor.
void keyboard_follows_front(const WindowContext& context, const WindowBox& m);
// The task switcher when it is in front while Alt is held, moved to the middle of `m`.
std::optional<WindowId> bring_task_switcher(WindowSystem& system, const WindowBox& m);
bool close_window(WindowSystem& system, WindowId w);
bool minimize_window(WindowSystem& system, WindowId w);
// After a close: the question the window's program shows (is_popup), or the window itself when
// it is still there after 0.8 s; none when it went.
std::optional<BlockingPopup> blocking_popup(const WindowContext& context, WindowId w);
// The window's own drawing (on X11 without the window manager's decorations) at the size of
// varoproto::window_previews::picture_size for `longest_edge`; none for a hidden, minimised or
// hung window, one over 16384 pixels on a side, or one that drew nothing or only black ("nothing
// was drawn" in the debug log).
std::optional<WindowPicture> window_picture(WindowSystem& system, WindowId w, uint32_t longest_edge);
// JPEG down the preview's quality ladder (varoproto::window_previews::encode_within_limits);
// none when even its last step is too long.
std::optional<std::vector<uint8_t>> window_preview_jpeg(const std::vector<uint8_t>& rgb, uint32_t width,
                                                        uint32_t height);
// RGB scaled with the area filter.
[[nodiscard]] varo::Result<std::vector<uint8_t>> scale_rgb(const std::vector<uint8_t>& rgb, uint32_t width,
                                                           uint32_t height, uint32_t to_width, uint32_t to_height);

}  // namespace varopane::host::toplevel
