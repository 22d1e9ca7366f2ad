// Whether the host process runs as the system account (the service's host), which follows the
// lock screen's desktop and may raise the secure attention sequence: on Linux, root in the host
// service's systemd unit. A simulated service host says it is too: tests set that answer, in
// their own process or in a test program of their own before the program's main runs.
#pragma once

namespace varopane::host::main {

bool is_local_system();
// The simulated service host's answer; the program never calls it, only tests do.
void simulate_local_system(bool local_system);

}  // namespace varopane::host::main
