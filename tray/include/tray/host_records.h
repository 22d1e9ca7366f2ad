// What the tray and the running host say to each other over the local control pipe: the
// records of host/control_records.h, and the one question the tray asks (`AskHost`), which the
// pipe's client answers and tests replace with a host of their own.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "host/session/control_records.h"

namespace varopane::host::hosting {

// One command and one reply over the control pipe named `pipe`. Blocking; called from one
// thread at a time per tray. An error says why no reply came ("the Varo Pane host is not
// running", "the host's answer was not understood: ...").
using AskHost = std::function<varo::Result<host::control::Answer>(std::string_view pipe, const host::control::Command&)>;

}  // namespace varopane::host::hosting
