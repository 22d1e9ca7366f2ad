// The `privacy` command: shows, and with options changes, what the running host does to this
// PC's screens while a client is connected. It asks the host over the control pipe; the host
// applies and saves the settings.
#include <cstdio>

#include "base/text.h"
#include "host/control/ask_host.h"
#include "host/control/control.h"
#include "host/desktop/privacy.h"
#include "host/setup/install.h"
#include "host/setup/placement.h"
#include "host/system/command_options.h"
#include "host/system/logging.h"
#include "host/system/system_account.h"
#include "platform/core/paths.h"
#include "platform/system/service_manager.h"

namespace varopane::host::main {
namespace {

varo::Result<std::optional<uint32_t>> idle_minutes(std::span<const std::string> args) {
  auto text = option_value(args, "--idle-minutes");
  if (!text) return std::optional<uint32_t>{};
  auto minutes = parse_u32(*text);
  if (!minutes) {
    return std::move(minutes).error().context("--idle-minutes is a number of minutes (0: never), not " +
                                              varo::shown(*text));
  }
  if (*minutes > privacy::kMaxIdleMinutes) {
    return varo::fail("--idle-minutes is at most " + std::to_string(privacy::kMaxIdleMinutes) + " (a day)");
  }
  return std::optional<uint32_t>{*minutes};
}

// The host's error as the pipe brought it: its sentence, cut and escaped.
std::string host_words(std::string_view error) { return varo::shown(error, 200); }

// The labels padded so that the three values start in one column.
void print_settings(const control::Settings& s) {
  print_line(std::string("Cover the screens while a client is connected: ") + (s.cover_screens ? "on" : "off"));
  print_line(std::string("Lock this PC when a session ends:              ") + (s.lock_when_ended ? "on" : "off"));
  print_line("End a session after idle minutes:              " +
             (s.idle_minutes == 0 ? std::string("never") : std::to_string(s.idle_minutes)));
}

}  // namespace

varo::Status privacy_command(std::span<const std::string> args) {
  auto pipe = control::host_pipe_name(args);
  if (!pipe) return std::move(pipe).error();
  auto asked = hosting::ask_host(*pipe, control::command::State{});
  if (!asked) return std::move(asked).error().context("no host is running here to ask (start it first)");
  const control::Settings current = asked->reply.state.settings;

  auto cover = privacy::parse_on_off(args, "--cover-screens");
  if (!cover) return std::move(cover).error();
  auto lock = privacy::parse_on_off(args, "--lock-when-ended");
  if (!lock) return std::move(lock).error();
  auto minutes = idle_minutes(args);
  if (!minutes) return std::move(minutes).error();

  if (!*cover && !*lock && !*minutes) {
    if (asked->reply.error) return varo::fail("the host would not show them: " + host_words(*asked->reply.error));
    print_settings(current);
    return varo::ok();
  }
  // Not shown them, the caller may not change them either; and a change built on choices that
  // were never read would turn the others off.
  if (asked->reply.error) return varo::fail("the host did not change them: " + host_words(*asked->reply.error));
  control::Settings wanted = current;
  if (*cover) wanted.cover_screens = **cover;
  if (*lock) wanted.lock_when_ended = **lock;
  if (*minutes) wanted.idle_minutes = **minutes;
  auto changed = hosting::ask_host(*pipe, control::command::ChangeSettings{wanted});
  if (!changed) return std::move(changed).error();
  if (changed->reply.error) return varo::fail("the host did not change them: " + host_words(*changed->reply.error));
  const control::Settings& now = changed->reply.state.settings;
  if (now.cover_screens && !privacy::windows_build()) {
    print_line("(This system cannot leave a window out of the picture, so the screens are not covered.)");
  }
  print_settings(now);
  return varo::ok();
}

}  // namespace varopane::host::main
