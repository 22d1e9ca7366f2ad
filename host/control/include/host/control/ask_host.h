// The control pipe's client: every local program that talks to the running host (the tray, the
// `privacy` command) asks through here, one connection per command.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "host/session/control_records.h"

namespace varopane::host::hosting {

// Connects to the pipe (a busy one is tried again every 30 ms for 2 s), makes sure the host at
// the other end is a real one (the system's own, or this user's own per-user host when this is
// no administrator), writes the command and reads the one reply line. A reply carrying an error
// is still a reply. Errors: "the Varo Pane host is not running: <why>", "what answers as the
// Varo Pane host is not one: it was started by someone else", "the host's answer was not
// understood: <what>" (also when the host closed without answering, or said nothing for
// `read_limit`, so a hung host cannot hang its caller).
[[nodiscard]] varo::Result<control::Answer> ask_host(std::string_view pipe, const control::Command& command,
                                                     std::chrono::milliseconds read_limit = std::chrono::seconds(10));

}  // namespace varopane::host::hosting
