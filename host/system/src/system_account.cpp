// The host's answer to "am I the system account".
#include "host/system/system_account.h"

#include <unistd.h>

#include <atomic>

#include "platform/system/session.h"

namespace varopane::host::main {
namespace {
// The service's host is root in the host service's unit, where only systemd places a process.
// A test's program or call sets the simulated answer instead, to walk the same branches without
// a service.
bool from_system() { return ::geteuid() == 0 && varoplatform::sessions::in_host_service(); }
std::atomic<bool> local_system{from_system()};
}  // namespace

bool is_local_system() { return local_system.load(); }
void simulate_local_system(bool yes) { local_system.store(yes); }

}  // namespace varopane::host::main
