// The `service` command: the host service as the service manager runs it.
#pragma once

#include <span>
#include <string>

#include "base/error.h"

namespace varopane::host_service {

// Runs the service until the manager stops it. Error when this process was not started by the
// service manager.
[[nodiscard]] varo::Status service_command(std::span<const std::string> args);

// Stops the service from inside its own process (the updater's way): the host and the tray
// icon end with it.
void console_stop();

// The host's words: "run", "--background", "--service-pid", this process's id, then the
// service's own options except "--background".
std::vector<std::string> host_arguments(std::span<const std::string> service_args, int service_pid);

}  // namespace varopane::host_service
