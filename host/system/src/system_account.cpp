// The host's answer to "am I the system account".
#include "host/system/system_account.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string_view>

#include "platform/session.h"

namespace varopane::host::main {
namespace {
// The service's host is root in the host service's unit, where only systemd places a process;
// the simulated answer, VAROPANE_SIM_LOCAL_SYSTEM=1 or a test's call, walks the same branches
// without a service.
bool from_system() {
  if (::geteuid() == 0 && varoplatform::sessions::in_host_service()) return true;
  const char* sim = std::getenv("VAROPANE_SIM_LOCAL_SYSTEM");
  return sim && std::string_view(sim) == "1";
}
std::atomic<bool> local_system{from_system()};
}  // namespace

bool is_local_system() { return local_system.load(); }
void simulate_local_system(bool yes) { local_system.store(yes); }

}  // namespace varopane::host::main
