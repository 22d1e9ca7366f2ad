// `encoders`: the HEVC encoders the system offers, the hardware ones it looked for and why each
// was left out, and per graphics adapter its hardware ones.
#include <fmt/format.h>

#include <ostream>

#include "host/picture/encoder.h"
#include "host/run/tool_commands.h"
#include "platform/x11/display_config.h"

namespace varopane::host::tools {

varo::Status list_encoders(const ToolPlatform& platform) {
  auto encoders = encoder::list_hevc_encoders(*platform.encoders, false);
  if (!encoders) return std::move(encoders).error();
  for (auto& e : *encoders) {
    std::string adapter;
    if (e.adapter) adapter = fmt::format(" (adapter {:x}:{:08x})", uint32_t(e.adapter->high), e.adapter->low);
    out(platform) << fmt::format("{} {}{}\n", e.hardware ? "hardware" : "software", e.name, adapter);
  }
  // What the hardware search looked for and did not find, and why.
  for (auto& left : platform.encoders->left_out())
    out(platform) << fmt::format("left out {}: {}\n", left.name, left.reason);
  auto adapters = platform.config->list_adapters();
  if (!adapters) return std::move(adapters).error();
  for (auto& a : *adapters) {
    std::string names;
    if (auto on = encoder::list_hevc_encoders_on(*platform.encoders, a.luid)) {
      for (auto& e : *on) names += (names.empty() ? "" : ", ") + e.name;
    }
    if (names.empty()) names = "no hardware HEVC encoder";
    out(platform) << fmt::format("adapter {:x}:{:08x} {}: {}\n", uint32_t(a.luid.high), a.luid.low, a.description,
                                 names);
  }
  return varo::ok();
}

varo::Status encoders_command(std::span<const std::string>) { return finish(list_encoders(linux_platform())); }

}  // namespace varopane::host::tools
