// `hdr-display ID on|off`: switches one display's HDR and reports what the system then shows.
#include <fmt/format.h>

#include <chrono>
#include <ostream>

#include "host/system/command_options.h"
#include "host/desktop/displays.h"
#include "host/run/tool_commands.h"
#include "platform/x11/display_config.h"

namespace varopane::host::tools {

varo::Status hdr_display(std::span<const std::string> args, const ToolPlatform& platform) {
  const char* usage = "hdr-display ID on|off";
  if (args.size() < 2) return varo::fail(usage);
  auto id = main::parse_u32(args[0]);
  if (!id || (args[1] != "on" && args[1] != "off")) return varo::fail(usage);
  bool on = args[1] == "on";
  auto list = list_displays_of(platform);
  if (!list) return std::move(list).error();
  const HostDisplay* d = displays::find(*list, *id);
  if (!d) return varo::fail("no display " + std::to_string(*id));
  if (auto s = platform.config->set_hdr(d->device_name, on); !s) return s;
  // The system switches after it answered; the state is read once it had time to.
  sleep_for(platform, std::chrono::milliseconds(1500));
  const char* state = "unknown";
  if (auto target = platform.config->find_target(d->device_name)) {
    if (auto flags = platform.config->advanced_colour(*target))
      state = (*flags & varoplatform::colour_flags::enabled) ? "on" : "off";
  }
  out(platform) << fmt::format("{} {}: HDR {}\n", d->id, d->friendly_name, state);
  return varo::ok();
}

varo::Status hdr_display_command(std::span<const std::string> args) { return finish(hdr_display(args, linux_platform())); }

}  // namespace varopane::host::tools
