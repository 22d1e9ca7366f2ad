// `preview-test`: every display's preview as the session sends it, written as display-ID.jpg.
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <ostream>

#include "base/text.h"
#include "host/desktop/toplevel.h"
#include "host/run/tool_commands.h"
#include "host/system/command_options.h"

namespace varopane::host::tools {

// Both options are read before the displays are listed, so a missing folder or a bad width ends
// the run before a picture is taken. The displays then go one at a time, and the first preview or
// write that fails returns its error, leaving the earlier files and printed lines in place.
varo::Status preview_test(std::span<const std::string> args, const ToolPlatform& platform) {
  auto dir = main::option_value(args, "--out-dir");
  if (!dir) return varo::fail("--out-dir DIR is required");
  auto width = main::u32_option(args, "--width");
  if (!width) return std::move(width).error();
  auto list = list_displays_of(platform);
  if (!list) return std::move(list).error();
  for (auto& d : *list) {
    auto began = platform.clock->now();
    // An absent --width gives 320; a 1280x720 display then yields a 320x180 picture.
    auto preview = toplevel::display_preview_jpeg(*platform.capture, toplevel::Rect{d.left, d.top, d.right, d.bottom},
                                                  width->value_or(320));
    if (!preview) return std::move(preview).error();
    std::string path = fmt::format("{}/display-{}.jpg", *dir, d.id);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(preview->jpeg.data()), std::streamsize(preview->jpeg.size()));
    file.close();
    // Buffered bytes may reach the file only at close, and a failed open or write leaves the
    // stream failed, so one check here covers all three.
    if (!file) return system_reason(errno).context("could not write " + varo::shown(path));
    // The time spans capture, JPEG encoding and the file write.
    double ms = std::chrono::duration<double, std::milli>(platform.clock->now() - began).count();
    out(platform) << fmt::format("display {}: {}x{}, {} bytes in {:.1f} ms -> {}\n", d.id, preview->width,
                                 preview->height, preview->jpeg.size(), ms, path);
  }
  return varo::ok();
}

varo::Status preview_test_command(std::span<const std::string> args) { return finish(preview_test(args, linux_platform())); }

}  // namespace varopane::host::tools
