// The host's answer to "am I the system account" and what that answer starts.
#include "host/system_account.h"

#include <atomic>

#include "host/desktop.h"
#include "host/input.h"

namespace varopane::main {
namespace {
std::atomic<bool> local_system{false};
}

bool is_local_system() { return local_system.load(); }
void simulate_local_system(bool yes) { local_system.store(yes); }

void start_as_system_account(std::shared_ptr<varoplatform::DesktopService> desktops,
                             varoplatform::MachineValues& values) {
  if (!is_local_system()) return;
  desktop::process().follow_desktops(std::move(desktops));
  input::allow_service_sas(values);
}

}  // namespace varopane::main
