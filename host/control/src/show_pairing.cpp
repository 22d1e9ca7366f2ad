// The service's host shows the pairing pane to the administrator at the PC's screen.
#include "host/control/show_pairing.h"

#include <unistd.h>

#include "base/log.h"
#include "host/control/control.h"
#include "platform/system/machine_folder.h"
#include "platform/system/session.h"
#include "platform/system/user_process.h"

namespace varopane::host::control {

namespace {

constexpr const char* kTarget = "varopane::host::control";
namespace sessions = varoplatform::sessions;

// The account the pane runs as: the signed-in user's own when it has full rights, else their
// linked one when that has them.
varo::Result<sessions::Account> administrator_of(const sessions::SignedIn& who) {
  switch (who.account.rights) {
    case sessions::Rights::full:
      return who.account;
    case sessions::Rights::limited:
      if (!who.linked) return varo::fail("no other token for that user");
      if (who.linked->rights != sessions::Rights::full)
        return varo::fail("that user's other token has no administrator's rights");
      return *who.linked;
    default:
      return varo::fail("whoever is signed in has no administrator's rights to put in force");
  }
}

// Steps 3 to 8: the screen, the policy, the user, the start.
varo::Result<varoplatform::process::OwnedFd> start_pane(const PaneStart& start) {
  auto console = sessions::console_session();
  auto own = sessions::own_session();
  if (!own) return varo::fail("the system keeps no session for this host");
  if (!console || *console != *own) return varo::fail("this host is not at the PC's screen");

  auto values = start.values ? start.values : varoplatform::machine_folder_values();
  auto consent = values->read_number(varoplatform::kSystemPoliciesKey, varoplatform::kConsentPromptBehaviorAdmin);
  if (consent && *consent && (**consent == 1 || **consent == 3))
    return varo::fail("the system asks for an administrator's password here");

  auto who = sessions::signed_in(*console);
  if (!who) {
    return varo::fail(
        varo::Error("no user is signed in to session " + *console).context("nobody is signed in"));
  }
  std::filesystem::path program = start.program;
  if (program.empty()) {
    auto own_file = varoplatform::process::linux_launcher()->program_path();
    if (!own_file) return std::move(own_file).error();
    program = *own_file;
  }
  auto account = administrator_of(*who);
  if (!account) return std::move(account).error();
  // The session's screen and its key; the runtime folder is the signed-in account's own.
  const bool same = account->uid == who->account.uid;
  return varoplatform::process::spawn_as_user(program, {"tray", "--pairing", "--pipe", "VaroPaneHost"},
                                              {account->uid, who->display, who->xauthority,
                                               same ? who->runtime_dir : std::string()});
}

}  // namespace

PaneSlot& process_pane_slot() {
  static PaneSlot slot;
  return slot;
}

varo::Status show_pairing(const ControlState& state, PaneSlot& slot, const PaneStart& start) {
  if (!state.facts().as_service) return varo::fail("this host is not the service's");
  {
    // Held while the pane starts, so two asks never start two panes.
    std::lock_guard lock(slot.mu);
    if (slot.pane && varoplatform::process::has_ended(*slot.pane)) slot.pane.reset();
    if (!slot.pane) {
      auto pane = start_pane(start);
      if (!pane) return std::move(pane).error();
      slot.pane.emplace(std::move(*pane));
    }
  }
  VARO_INFO(kTarget, "the pairing window was opened for the administrator signed in");
  return varo::ok();
}

}  // namespace varopane::host::control
