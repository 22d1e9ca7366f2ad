// The host's answer to "am I the system account" and what that answer starts.
#include "host/system_account.h"

#include <atomic>
#include <cstdlib>
#include <string_view>

#include "host/desktop.h"
#include "host/input.h"

namespace varopane::host::main {
namespace {
// Nothing on Linux runs as the system's service account (root at a console is a user); the
// simulated answer, VAROPANE_SIM_LOCAL_SYSTEM=1 or a test's call, walks its branches.
bool simulated_from_environment() {
  const char* sim = std::getenv("VAROPANE_SIM_LOCAL_SYSTEM");
  return sim && std::string_view(sim) == "1";
}
std::atomic<bool> local_system{simulated_from_environment()};
}  // namespace

bool is_local_system() { return local_system.load(); }
void simulate_local_system(bool yes) { local_system.store(yes); }

void start_as_system_account(std::shared_ptr<varoplatform::DesktopService> desktops,
                             varoplatform::MachineValues& values) {
  if (!is_local_system()) return;
  desktop::process().follow_desktops(std::move(desktops));
  input::allow_service_sas(values);
}

}  // namespace varopane::host::main
