// What the host's maintenance commands and the virtual display work on: a `ToolPlatform`, the
// real one (the X server of DISPLAY, the CPU adapter, the GPU encoders and libx265) or a test's
// simulated one, and the commands' common steps.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "host/neighbours/neighbours.h"

namespace varoplatform {
class DisplayCapture;
class DisplayConfig;
class EncoderRegistry;
class Graphics;
}  // namespace varoplatform

namespace varopane::host::tools {

struct ToolPlatform {
  std::shared_ptr<varoplatform::DisplayCapture> capture;
  std::shared_ptr<varoplatform::Graphics> graphics;
  std::shared_ptr<varoplatform::DisplayConfig> config;
  std::shared_ptr<varoplatform::EncoderRegistry> encoders;
  varo::Clock* clock = &varo::real_clock();
  // How a command waits; empty: a sleep on `clock`. A test on a virtual clock moves it instead.
  std::function<void(varo::Clock::duration)> sleep;
  std::ostream* out = nullptr;  // standard output when null
};

// The X server of DISPLAY, the CPU adapter, the GPU encoders libavcodec finds and libx265.
ToolPlatform linux_platform();
// The platform's display list.
[[nodiscard]] varo::Result<std::vector<HostDisplay>> list_displays_of(const ToolPlatform& platform);
std::ostream& out(const ToolPlatform& platform);
// The tool's result, once what it printed is out: the program reports an error.
[[nodiscard]] varo::Status finish(varo::Status status);
// The system's description of an errno value, alone.
varo::Error system_reason(int errnum);
// Sleeps on the platform's clock.
void sleep_for(const ToolPlatform& platform, varo::Clock::duration d);

}  // namespace varopane::host::tools
