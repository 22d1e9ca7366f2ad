// devices, forget and wake-key: each finds the host's state folder from its arguments.
#include "host/run/commands.h"

#include <cstdio>

#include "base/async.h"
#include "base/command_line.h"
#include "base/text.h"
#include "host/system/logging.h"
#include "host/setup/paired.h"
#include "host/run/run_options.h"
#include "platform/core/paths.h"
#include "link/signal/wake_request.h"
#include "link/identity/derived_ids.h"
#include "link/identity/secret.h"

namespace varopane::host::main {

namespace {
void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
}  // namespace

varo::Status devices_command(std::span<const std::string> args) {
  auto folder = default_host_state_dir(args);
  if (!folder) return std::move(folder).error();
  auto read = read_paired(*folder);
  if (!read) {
    return varo::fail(std::string(paired_file_name) + " cannot be read: " + read.error().text() +
                      "; the host keeps it as " + std::string(paired_file_name) +
                      ".unreadable when it next writes the list");
  }
  const auto& list = *read;
  if (list.empty()) {
    say("No paired devices. Start the host with --pair to add one.");
    return varo::ok();
  }
  // The file may have been edited by hand: what it holds is shown as text, never as terminal
  // codes (a name is at most kLongestName characters once read, and is shown whole).
  for (const auto& device : list) say(varo::shown(device.device_id, 64) + "  " + varo::escape_steering(device.name));
  return varo::ok();
}

varo::Status forget_command(std::span<const std::string> args) {
  std::optional<std::string> which;
  std::optional<size_t> state_value;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--state") {
      if (i + 1 < args.size()) state_value = i + 1;
      break;
    }
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (state_value && i == *state_value) continue;
    if (args[i].size() >= 2 && args[i].starts_with("--")) continue;
    which = args[i];
    break;
  }
  if (!which) return varo::fail("forget which device? Give its name or id (see `varopane devices`)");
  auto folder = default_host_state_dir(args);
  if (!folder) return std::move(folder).error();
  // A file that cannot be read must not be replaced by what little was understood of it.
  auto list = read_paired(*folder);
  if (!list) {
    return varo::fail(std::string(paired_file_name) + " cannot be read: " + list.error().text() +
                      "; nothing was changed");
  }
  size_t before = list->size();
  std::erase_if(*list, [&](const SavedDevice& d) { return d.name == *which || d.device_id == *which; });
  if (list->size() == before) return varo::fail("no paired device is called " + varo::quote(*which));
  auto saved = save_paired(*folder, *list);
  if (!saved) return saved;
  say("Forgot " + varo::shown(*which) + ". It can no longer connect: a running host drops it within a few seconds.");
  return varo::ok();
}

varo::Status wake_key_command(std::span<const std::string> args) {
  auto folder = default_host_state_dir(args);
  if (!folder) return std::move(folder).error();
  auto identity = varoplatform::paths::load_identity({*folder, false});
  if (!identity) return std::move(identity).error();
  std::string service = default_service_url(option_value(args, "--service"));
  say("A wake key for this PC (README.md, \"Wake key\") is set up with:");
  say("  service: " + service);
  std::string token = varolink::derived::wake_token(identity->secret().bytes());
  auto id = varolink::derived::wake_id(token);
  if (!id) {
    varolink::crypto::wipe(token.data(), token.size());
    return id.error().to_error();
  }
  say("  channel: " + *id);
  // The listen key is the user's own to give the wake key: it goes to this console alone, never
  // to a log. It lets a listener hear the asks, not ask.
  auto listen_key = varolink::wake_listen_key(token);
  if (!listen_key) {
    varolink::crypto::wipe(token.data(), token.size());
    return listen_key.error().to_error();
  }
  // Written in two parts, so that no other copy of the key is made.
  std::fputs("  listen key: ", stdout);
  say(*listen_key);
  varolink::crypto::wipe(listen_key->data(), listen_key->size());
  if (!has_flag(args, "--ask")) {
    varolink::crypto::wipe(token.data(), token.size());
    return varo::ok();
  }
  auto asked = varo::block_on(varolink::wake_via_service(service, token));
  varolink::crypto::wipe(token.data(), token.size());
  if (!asked) return asked.error().to_error();
  say(*asked ? "Asked: the wake keys listening for this PC were told to wake it."
             : "No wake key is listening for this PC.");
  return varo::ok();
}

}  // namespace varopane::host::main
