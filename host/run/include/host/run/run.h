// The host run: `run` brings a host up from its options, state folder, identity and paired
// devices, serves one session at a time from its main loop, and shuts down in order.
#pragma once

#include <atomic>

#include <memory>
#include <span>
#include <string>

#include "base/async.h"
#include "base/error.h"

namespace varoplatform::process {
class Launcher;
}

namespace varopane::host::main {

// The whole `run` command: the host on a multi-threaded runtime until it ends, then the start
// again that an update asked for.
[[nodiscard]] varo::Status run_command(std::span<const std::string> args);

// The host's asynchronous body, with the words after `run`.
varo::awaitable<varo::Status> run_host(std::vector<std::string> args);

// Set by the host run when it ended to be started again after an update; read by the entry
// once the host's runtime is gone.
extern std::atomic<bool> restart_after_run;

// Starts the tray for the pipe: this program with "tray --pipe NAME --host-pid PID". A failure
// is only a warning.
void start_tray(varoplatform::process::Launcher& launcher, const std::string& pipe_name);

}  // namespace varopane::host::main
