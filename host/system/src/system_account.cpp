// The host's answer to "am I the system account".
#include "host/system/system_account.h"

#include <atomic>
#include <cstdlib>
#include <string_view>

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

}  // namespace varopane::host::main
