// The pairing pane of the service's host: when the host runs for the system service it has no
// window of its own at the screen, so `show_pairing` starts the tray's pairing pane as the
// administrator signed in at the PC's screen, once: while that pane runs, asking again starts
// no second one.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "platform/system/process.h"

namespace varoplatform {
class MachineValues;
}

namespace varopane::host {
class ControlState;
}

namespace varopane::host::control {

// The last pane started, kept until a later ask finds it ended.
struct PaneSlot {
  std::mutex mu;
  std::optional<varoplatform::process::OwnedFd> pane;
};
// The host process's one slot.
PaneSlot& process_pane_slot();

// Where the pane's program and the machine's values come from.
struct PaneStart {
  std::filesystem::path program;                          // empty: this program's own file
  std::shared_ptr<varoplatform::MachineValues> values;    // none: the machine's
};

// Shows the pairing pane at the PC's screen, as the pipe's `show_pairing` asks. In order, the
// first that fails is the error: the host must be the service's ("this host is not the
// service's"); a pane still running is left alone (success); the screen's session must be the
// host's own ("this host is not at the PC's screen"); the system must not ask for a password
// to raise rights ("the system asks for an administrator's password here"); somebody must be
// signed in there ("nobody is signed in"), with an administrator's rights, full or through
// their other account ("whoever is signed in has no administrator's rights to put in force",
// "no other token for that user", "that user's other token has no administrator's rights").
// Then `tray --pairing --pipe VaroPaneHost` starts as that account at that session's display.
[[nodiscard]] varo::Status show_pairing(const ControlState& state, PaneSlot& slot, const PaneStart& start = {});

}  // namespace varopane::host::control
