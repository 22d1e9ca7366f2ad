// The virtual display driver's control: finding it, its settings file, its device and the
// monitor it makes.
#include "host/desktop/virtual_display.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <ostream>
#include <sstream>

#include "base/log.h"
#include "base/text.h"
#include "host/system/administrator.h"
#include "host/system/command_options.h"
#include "host/desktop/displays.h"
#include "host/system/system_command.h"
#include "platform/x11/display_config.h"

namespace varopane::host {

namespace {

using namespace std::chrono_literals;
constexpr const char* kLog = "varopane::host::virtual_display";
constexpr const char* kUnexpected = "the driver's settings are not as expected";

// Lines of a program's output: split at line feeds, a carriage return before one dropped, each
// trimmed of white space.
std::vector<std::string_view> trimmed_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them; both callers keep their
  // converted copy in a local for this reason.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(varo::trim_white_space(line));
    // Blank lines in the middle are kept as empty views, but a final line feed adds no empty line
    // after it.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// Invalid UTF-8 bytes become U+FFFD, so a tool's odd output cannot reach a message raw.
std::string as_utf8(std::string_view bytes) {
  if (varo::valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // One invalid byte switches the whole text to this path, where each byte from 0x80 up is
  // replaced, even those of valid letters: a two-byte letter becomes two U+FFFD. The ASCII labels
  // that the parsers look for are untouched.
  for (unsigned char c : bytes) {
    if (c < 0x80) out.push_back(char(c));
    else out += "\xEF\xBF\xBD";
  }
  return out;
}

}  // namespace

namespace virtual_display {

// The listing names a device's instance before its description, so the last instance seen is kept
// until a description matches. The offsets 12 and 19 are the lengths of the two labels, colon
// included.
std::optional<std::string> device_in_listing(std::string_view listing) {
  std::optional<std::string> instance;
  std::string text = as_utf8(listing);
  for (auto line : trimmed_lines(text)) {
    if (line.starts_with("Instance ID:")) {
      instance = std::string(varo::trim_white_space(line.substr(12)));
    } else if (line.starts_with("Device Description:")) {
      if (varo::trim_white_space(line.substr(19)) == "Virtual Display Driver") return instance;
    }
  }
  return std::nullopt;
}

// The line "VDDPATH    REG_SZ    D:\Some Folder" loses its 7-letter name, then its type, and
// leaves "D:\Some Folder" with the inner space kept. A value that is empty counts as no answer.
std::optional<std::string> folder_in_reg_answer(std::string_view answer) {
  std::string text = as_utf8(answer);
  for (auto line : trimmed_lines(text)) {
    if (!line.starts_with("VDDPATH")) continue;
    std::string_view rest = varo::trim_white_space(line.substr(7));
    while (rest.starts_with("REG_SZ")) rest.remove_prefix(6);
    rest = varo::trim_white_space(rest);
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
  }
  return std::nullopt;
}

// Works on the text alone and touches three places: the monitor count, the entry an earlier run
// added, and the start of the resolution list. If an expected tag is missing it fails, and the
// caller has written nothing yet.
varo::Result<std::string> rewrite_settings(std::string text, uint32_t width, uint32_t height, uint32_t hz) {
  size_t count = text.find("<count>");
  if (count == std::string::npos) return varo::fail(kUnexpected);
  size_t count_end = text.find("</count>", count + 7);
  if (count_end == std::string::npos) return varo::fail(kUnexpected);
  // Just what stands between the tags is replaced, 7 being the length of the opening one:
  // "<count>3</count>" becomes "<count>1</count>".
  text.replace(count + 7, count_end - (count + 7), "1");

  const std::string comment = kEntryComment;
  // The comment marks our own entry. Removing the old one first keeps the list from gaining one
  // more resolution at each call, and the user's own entries stay.
  if (size_t old = text.find(comment); old != std::string::npos) {
    size_t close = text.find("</resolution>", old);
    if (close == std::string::npos) return varo::fail(kUnexpected);
    size_t end = close + std::string_view("</resolution>").size();
    // Only the entry goes: whatever stood before it, the line feed and indent of ours included,
    // is the file's and stays as it is.
    text.erase(old, end - old);
  }

  size_t list = text.find("<resolutions>");
  if (list == std::string::npos) return varo::fail(kUnexpected);
  // The new entry goes first in the list, with the comment directly before it so that the next
  // call can find it.
  text.insert(list + std::string_view("<resolutions>").size(),
              fmt::format("\n        {}<resolution><width>{}</width><height>{}</height><refresh_rate>{}</refresh_rate>"
                          "</resolution>",
                          comment, width, height, hz));
  return text;
}

}  // namespace virtual_display

// Gives a driver only when the process is an administrator, the device is listed and the settings
// file exists. The rights are checked first, so without them no tool is run.
std::optional<DriverVirtualDisplay> DriverVirtualDisplay::find(tools::ToolPlatform platform,
                                                               VirtualDisplaySettings settings) {
  if (!service::require_administrator()) return std::nullopt;
  auto listing = main::system_command("pnputil").arg("/enum-devices").arg("/class").arg("Display").output();
  if (!listing) return std::nullopt;
  auto instance = virtual_display::device_in_listing(listing->out);
  if (!instance) return std::nullopt;
  std::filesystem::path folder = settings.default_folder;
  // The registry's folder takes the place of the default one. If the query cannot run or names no
  // folder, the default stays.
  auto reg = main::system_command("reg")
                 .arg("query")
                 .arg("HKLM\\SOFTWARE\\" + settings.maker + "\\VirtualDisplayDriver")
                 .arg("/v")
                 .arg("VDDPATH")
                 .output();
  if (reg) {
    if (auto named = virtual_display::folder_in_reg_answer(reg->out)) folder = *named;
  }
  std::error_code ec;
  // With an error code passed in, a folder that cannot be read counts as having no file instead of
  // throwing.
  if (!std::filesystem::is_regular_file(folder / virtual_display::kSettingsFile, ec)) return std::nullopt;
  return DriverVirtualDisplay(std::move(platform), std::move(settings), std::move(*instance), std::move(folder));
}

// Tells apart a tool that did not start and one that ran and refused; in the second case its own
// output becomes the message.
varo::Status DriverVirtualDisplay::run_pnputil(const std::string& verb) {
  auto run = main::system_command("pnputil").arg(verb).arg(instance_id_).output();
  if (!run) return std::move(run).error().context("pnputil did not run");
  if (run->exit_code != 0) {
    return varo::fail(fmt::format("pnputil {} {}: {}", verb, instance_id_,
                                  varo::trim_white_space(as_utf8(run->out))));
  }
  return varo::ok();
}

std::optional<HostDisplay> DriverVirtualDisplay::matching_monitor(const std::vector<HostDisplay>& list) const {
  for (auto& d : list)
    if (d.friendly_name == settings_.monitor_name) return d;
  return std::nullopt;
}

// The order matters: settings, marker, device off and on, wait for the monitor, then its mode. A
// failure part way is returned without undoing the earlier steps, and the marker lets switch_off
// or remove_leftover clear up.
varo::Result<HostDisplay> DriverVirtualDisplay::show_size(uint32_t width, uint32_t height, uint32_t hz) {
  auto settings_path = folder_ / virtual_display::kSettingsFile;
  std::string text;
  {
    std::ifstream in(settings_path, std::ios::binary);
    if (!in) return tools::system_reason(errno).context("could not read " + settings_path.string());
    std::ostringstream all;
    all << in.rdbuf();
    if (!in && !in.eof()) return tools::system_reason(errno).context("could not read " + settings_path.string());
    text = all.str();
  }
  auto rewritten = virtual_display::rewrite_settings(std::move(text), width, height, hz);
  if (!rewritten) return std::move(rewritten).error();
  {
    // The new text goes to a second file in the same folder, which then takes the settings file's
    // name, so a write that fails half way leaves the old settings whole.
    auto staged = folder_ / "vdd_settings.xml.varopane";
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    out << *rewritten;
    // Closing flushes what is still buffered, so the check below also sees a disk that filled up
    // at the end.
    out.close();
    std::error_code ec;
    if (!out) return tools::system_reason(errno).context("could not write " + settings_path.string());
    std::filesystem::rename(staged, settings_path, ec);
    if (ec) return varo::Error(ec.message()).context("could not write " + settings_path.string());
  }
  {
    // The marker is made before the device comes on. If the host dies after this point, the next
    // one finds the marker and takes the monitor away.
    std::ofstream marker(folder_ / virtual_display::kMarkerFile, std::ios::trunc);
    if (!marker) return tools::system_reason(errno);
  }
  // The device may be off already.
  (void)run_pnputil("/disable-device");
  tools::sleep_for(platform_, 400ms);
  // The driver takes up its settings when it is enabled, so the new size needs this off and on.
  // Unlike the disable, a refusal here is an error.
  if (auto s = run_pnputil("/enable-device"); !s) return std::move(s).error();

  varo::Clock& clock = *platform_.clock;
  auto began = clock.now();
  std::optional<HostDisplay> found;
  // Looks every 200 ms for up to 8 seconds. A listing that fails counts as the monitor not being
  // there yet.
  for (;;) {
    if (clock.now() - began >= 8s) return varo::fail("the driver's monitor did not come");
    auto list = tools::list_displays_of(platform_);
    if (list) found = matching_monitor(*list);
    if (found) break;
    tools::sleep_for(platform_, 200ms);
  }
  if (auto s = platform_.config->set_mode(found->device_name, width, height, hz); !s) return std::move(s).error();
  tools::sleep_for(platform_, 600ms);
  // The mode change can alter the size and place of the monitor, so it is listed again and found
  // by its id. If that fails, the entry from before the change is returned.
  if (auto list = tools::list_displays_of(platform_)) {
    if (auto* again = displays::find(*list, found->id)) return *again;
  }
  return *found;
}

// The marker goes only after the device is really off; after a refusal it stays, so a later
// remove_leftover tries again.
varo::Status DriverVirtualDisplay::switch_off() {
  if (auto s = run_pnputil("/disable-device"); !s) return s;
  std::error_code ec;
  std::filesystem::remove(folder_ / virtual_display::kMarkerFile, ec);
  return varo::ok();
}

// Without the marker nothing is touched, so a virtual monitor that this host did not make stays
// on. A failed disable keeps the marker for the next start.
void DriverVirtualDisplay::remove_leftover() {
  std::error_code ec;
  if (!std::filesystem::exists(folder_ / virtual_display::kMarkerFile, ec) || ec) return;
  if (auto s = run_pnputil("/disable-device"); !s) {
    VARO_WARN(kLog, "virtual display: could not take away the one an earlier host left: {}", s.error().text());
    return;
  }
  std::filesystem::remove(folder_ / virtual_display::kMarkerFile, ec);
  VARO_INFO(kLog, "virtual display: the one an earlier host left is gone");
}

varo::Status virtual_display_run(std::span<const std::string> args, const tools::ToolPlatform& platform) {
  auto driver = DriverVirtualDisplay::find(platform);
  if (!driver) return varo::fail("no Virtual Display Driver, or not allowed to change devices (run as administrator)");
  const char* usage = "virtual-display WIDTHxHEIGHT | off";
  if (args.empty()) return varo::fail(usage);
  if (args[0] == "off") return driver->switch_off();
  // "1920x1080" splits at index 4 into 1920 and 1080; a part that does not parse gives the usage
  // text.
  auto x = args[0].find('x');
  if (x == std::string::npos) return varo::fail(usage);
  auto w = main::parse_u32(args[0].substr(0, x));
  auto h = main::parse_u32(args[0].substr(x + 1));
  if (!w || !h) return varo::fail(usage);
  auto shown = driver->show_size(*w, *h, 60);
  if (!shown) return std::move(shown).error();
  double pct = shown->scale * 100;
  // The scale is shown as a whole percentage, halves rounded away from zero: 1.125 gives 112.5 and
  // prints 113.
  tools::out(platform) << fmt::format("{} {}: {}x{} px at ({}, {}), {} %\n", shown->id, shown->friendly_name,
                                      shown->width(), shown->height(), shown->left, shown->top,
                                      int64_t(pct < 0 ? -std::floor(-pct + 0.5) : std::floor(pct + 0.5)));
  return varo::ok();
}

varo::Status virtual_display_command(std::span<const std::string> args) {
  return tools::finish(virtual_display_run(args, tools::linux_platform()));
}

}  // namespace varopane::host
