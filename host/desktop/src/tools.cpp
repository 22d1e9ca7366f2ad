// What the maintenance commands share: the real platform, the display list and the error exit.
#include "host/desktop/tools.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "host/desktop/displays.h"
#include "host/picture/duplication.h"
#include "platform/x11/display_capture.h"
#include "platform/x11/display_config.h"
#include "platform/core/graphics.h"
#include "platform/video/hevc_transform.h"

namespace varopane::host::tools {

// Sets up the platform the maintenance commands work on, with X11 for capture and display
// configuration, CPU graphics and the libavcodec encoders, and gives them helpers that take it. A
// platform that carries its own output stream or sleep function has those used in place of
// std::cout and the capture code's wait.
ToolPlatform linux_platform() {
  ToolPlatform p;
  p.capture = std::shared_ptr<varoplatform::DisplayCapture>(varoplatform::x11_display_capture(""));
  p.graphics = std::shared_ptr<varoplatform::Graphics>(varoplatform::cpu_graphics());
  p.config = std::shared_ptr<varoplatform::DisplayConfig>(varoplatform::x11_display_config(""));
  p.encoders = varoplatform::libavcodec_registry();
  return p;
}

varo::Result<std::vector<HostDisplay>> list_displays_of(const ToolPlatform& platform) {
  return displays::list(*platform.capture, *platform.graphics);
}

std::ostream& out(const ToolPlatform& platform) { return platform.out ? *platform.out : std::cout; }

varo::Status finish(varo::Status status) {
  std::cout.flush();
  return status;
}

// Takes the number instead of reading errno, which a call in between could have changed.
varo::Error system_reason(int errnum) { return varo::Error(std::strerror(errnum)); }

void sleep_for(const ToolPlatform& platform, varo::Clock::duration d) {
  if (platform.sleep) return platform.sleep(d);
  // Nothing sets this flag, so the wait is not cut short by a stop.
  std::atomic<bool> never{false};
  capture::sleep_unless_stopped(*platform.clock, d, never);
}

}  // namespace varopane::host::tools
