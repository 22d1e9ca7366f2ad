// Whether the host process runs as the system account (the service's host), which follows the
// lock screen's desktop and may raise the secure attention sequence. A Linux host never is; a
// simulated service host says it is.
#pragma once

#include <memory>

namespace varoplatform {
class DesktopService;
class MachineValues;
}  // namespace varoplatform

namespace varopane::host::main {

bool is_local_system();
// The simulated service host's answer; a real Linux host never calls it.
void simulate_local_system(bool local_system);

// The host run's first steps as the system account: its threads follow the desktop that
// receives input, and services are allowed to raise Ctrl+Alt+Del. Does nothing for any other
// host.
void start_as_system_account(std::shared_ptr<varoplatform::DesktopService> desktops,
                             varoplatform::MachineValues& values);

}  // namespace varopane::host::main
