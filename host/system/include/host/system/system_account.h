// Whether the host process runs as the system account (the service's host), which follows the
// lock screen's desktop and may raise the secure attention sequence: on Linux, root in the host
// service's systemd unit. A simulated service host says it is too.
#pragma once

namespace varopane::host::main {

bool is_local_system();
// The simulated service host's answer; a real host never calls it.
void simulate_local_system(bool local_system);

}  // namespace varopane::host::main
