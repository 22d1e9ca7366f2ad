// `displays`: the host's displays as the session offers them to clients.
#include <fmt/format.h>

#include <ostream>

#include "host/run/tool_commands.h"
#include "platform/x11/display_config.h"

namespace varopane::host::tools {

namespace {

// Prints a line pair for each display the platform lists, with its size, place, scale, refresh
// rate and adapter. The HDR words are looked up by device name in the display configuration, and a
// display without a target or without HDR adds nothing to the line.
const char* hdr_text(varoplatform::DisplayConfig& config, const std::string& device) {
  auto target = config.find_target(device);
  if (!target) return "";
  switch (varoplatform::hdr_state(config.advanced_colour(*target))) {
    case varoplatform::HdrState::on: return ", HDR on";
    case varoplatform::HdrState::off_possible: return ", HDR off";
    case varoplatform::HdrState::none: return "";
  }
  return "";
}

}  // namespace

varo::Status list_displays(const ToolPlatform& platform) {
  auto list = list_displays_of(platform);
  if (!list) return std::move(list).error();
  for (auto& d : *list) {
    // Points are pixels divided by the scale: 3840x2160 at a scale of 1.5 prints as 150 % and
    // 2560x1440 pt.
    out(platform) << fmt::format(
        "{:>3}  {:<28} {}x{} px at ({}, {}), {:.0f} %, {:.0f}x{:.0f} pt, {} Hz{}{}{}\n     {} on {} (adapter {}, "
        "output {})\n",
        d.id, d.friendly_name, d.width(), d.height(), d.left, d.top, d.scale * 100, double(d.width()) / d.scale,
        double(d.height()) / d.scale, d.refresh_hz, d.primary ? ", primary" : "", d.rotation > 1 ? ", rotated" : "",
        hdr_text(*platform.config, d.device_name), d.device_name, d.adapter_name, d.adapter_index, d.output_index);
  }
  return varo::ok();
}

varo::Status displays_command(std::span<const std::string>) { return finish(list_displays(linux_platform())); }

}  // namespace varopane::host::tools
