// Ctrl+Alt+Del for a host that is the system account: the policy that lets services raise the
// secure attention sequence, and the library entry that raises it, looked up once.
#include <atomic>

#include "base/log.h"
#include "host/input/input.h"
#include "host/system/desktop.h"
#include "host/system/system_account.h"

namespace varopane::host {

namespace input {
namespace {

// Prepares for and finds the call that raises Ctrl+Alt+Del. start_as_system_account runs at start
// and adjusts the machine's policy if the process is the system account; load_send_sas later gives
// the key path the function to call. The lookup's result sits in one process-wide slot until
// install_sas_library clears it.
constexpr const char* kTarget = "varopane::host::input";

struct SasSlot {
  std::mutex mu;
  std::shared_ptr<varoplatform::SasLibrary> library;
  // True once a lookup was tried, even in vain. With entry empty, it means the lookup failed.
  bool made = false;
  std::optional<std::function<void(bool)>> entry;
};
SasSlot& sas_slot() {
  static auto* slot = new SasSlot;
  return *slot;
}

}  // namespace

// Adds permission for services without taking away what is set: missing or 0 becomes 1, and 2
// becomes 3. Other values are left alone.
void allow_service_sas(varoplatform::MachineValues& values) {
  using varoplatform::kSoftwareSasGeneration;
  using varoplatform::kSystemPoliciesKey;
  auto read = values.read_number(kSystemPoliciesKey, kSoftwareSasGeneration);
  // A failed read counts as not set, so 1 is written.
  std::optional<uint32_t> old;
  if (read) old = *read;
  uint32_t wanted = 0;
  if (!old || *old == 0)
    wanted = 1;
  else if (*old == 2)
    wanted = 3;
  else
    return;  // services may already raise it, or someone chose otherwise
  auto written = values.write_number(kSystemPoliciesKey, kSoftwareSasGeneration, wanted);
  if (!written) {
    VARO_WARN(kTarget, "input: could not set SoftwareSASGeneration to {} ({}): a client's Ctrl+Alt+Del will do nothing",
              wanted, written.error().text());
    return;
  }
  VARO_INFO(kTarget, "input: SoftwareSASGeneration set to {} (was {}), for a client's Ctrl+Alt+Del", wanted,
            old ? std::to_string(*old) : std::string("not set"));
}

// Forgets the earlier result, so the next load_send_sas looks again. A null library makes it fall
// back to the system's.
void install_sas_library(std::shared_ptr<varoplatform::SasLibrary> library) {
  SasSlot& slot = sas_slot();
  std::lock_guard lock(slot.mu);
  slot.library = std::move(library);
  slot.made = false;
  slot.entry.reset();
}

std::optional<std::function<void(bool)>> load_send_sas() {
  SasSlot& slot = sas_slot();
  std::lock_guard lock(slot.mu);
  if (slot.made) return slot.entry;
  // Set before trying, so a failure is remembered: it is warned of once, and later calls return
  // empty at once.
  slot.made = true;
  if (!slot.library) slot.library = varoplatform::system_sas_library();
  if (auto loaded = slot.library->load(); !loaded) {
    VARO_WARN(kTarget, "input: no secure attention library for Ctrl+Alt+Del ({})", loaded.error().text());
    return std::nullopt;
  }
  auto entry = slot.library->entry();
  if (!entry) {
    VARO_WARN(kTarget, "input: the secure attention library has no SendSAS for Ctrl+Alt+Del ({})", entry.error().text());
    return std::nullopt;
  }
  slot.entry = std::move(*entry);
  return slot.entry;
}

}  // namespace input
}  // namespace varopane::host
namespace varopane::host::main {

// Does nothing for another account, so the policy is then neither read nor written.
void start_as_system_account(std::shared_ptr<varoplatform::DesktopService> desktops,
                             varoplatform::MachineValues& values) {
  if (!is_local_system()) return;
  desktop::process().follow_desktops(std::move(desktops));
  input::allow_service_sas(values);
}

}  // namespace varopane::host::main
