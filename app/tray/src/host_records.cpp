// Names of the control pipe's commands.
#include "tray/host_records.h"

namespace varopane::control {

// Looks the tag up by the variant's index, so tags must keep the order of Command's alternatives:
// State is 0, ChangeSettings is 10. A new command needs its tag at the same position.
std::string_view command_tag(const Command& command) {
  static constexpr std::string_view tags[] = {"state",  "begin_pairing", "show_pairing", "cancel_pairing",
                                              "approve", "deny",         "forget",       "disconnect",
                                              "quit",    "restart",      "settings"};
  return tags[command.index()];
}

// At most one of the branches applies, as a variant holds one alternative; the others leave the
// bare tag. Changed settings might read "settings cover_screens=true lock_when_ended=false
// idle_minutes=10".
std::string describe(const Command& command) {
  std::string s(command_tag(command));
  if (auto* a = std::get_if<command::Approve>(&command)) s += " " + a->device_id;
  if (auto* d = std::get_if<command::Deny>(&command)) s += " " + d->device_id;
  if (auto* f = std::get_if<command::Forget>(&command)) s += " " + f->device_id;
  if (auto* c = std::get_if<command::ChangeSettings>(&command))
    s += std::string(" cover_screens=") + (c->settings.cover_screens ? "true" : "false") +
         " lock_when_ended=" + (c->settings.lock_when_ended ? "true" : "false") +
         " idle_minutes=" + std::to_string(c->settings.idle_minutes);
  return s;
}

bool is_state(const Command& command) { return std::holds_alternative<command::State>(command); }

}  // namespace varopane::control
