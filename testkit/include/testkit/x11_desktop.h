// A desktop on a private X server for window tests: the openbox window manager, monitors made by
// splitting the screen with RandR, the Xft.dpi resource that toolkits read their scale from, and
// the root window painted for a capture to see.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace varo::testkit {

// openbox on a display, with its own empty configuration and cache folders; stopped when dropped.
class WindowManager {
 public:
  // nullptr when openbox is not installed or did not take the screen (`why` then says why).
  static std::unique_ptr<WindowManager> start(const std::string& display, std::string* why = nullptr);
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  std::string log() const;
  // The window manager's process, for a test that stops it to see what happens meanwhile.
  int pid() const;

 private:
  WindowManager() = default;
  TempDir dir_;
  std::unique_ptr<Child> child_;
};

struct MonitorSpec {
  std::string name;  // the monitor's RandR name, e.g. "left"
  int x = 0, y = 0, width = 0, height = 0;
  bool primary = false;
};

// Replaces the screen's RandR monitors with these (XRRSetMonitor); false with `why` on failure.
bool set_monitors(const std::string& display, const std::vector<MonitorSpec>& monitors, std::string* why = nullptr);

// Sets the root window's resource database to "Xft.dpi: {dpi}".
bool set_xft_dpi(const std::string& display, int dpi, std::string* why = nullptr);

// Paints a rectangle of the root window in one colour (0xRRGGBB on a 24-bit screen).
bool fill_root(const std::string& display, int x, int y, int width, int height, unsigned long rgb,
               std::string* why = nullptr);

}  // namespace varo::testkit
