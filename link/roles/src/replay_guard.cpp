// Remembering and expiring hello nonces per device.
#include "link/roles/replay_guard.h"

#include <algorithm>

namespace varolink {

// Admits a nonce once per device while it is remembered: expired entries go first, a repeat leaves
// its expiry unchanged, and a full list drops its oldest entry.
bool ReplayGuard::admit(const DeviceId& device, const std::array<std::uint8_t, 16>& nonce, std::uint64_t now_ms) {
  auto& seen = seen_[device];
  std::erase_if(seen, [&](const Seen& s) { return s.expiry <= now_ms; });
  if (std::any_of(seen.begin(), seen.end(), [&](const Seen& s) { return s.nonce == nonce; })) return false;
  if (seen.size() >= kDepth) seen.pop_front();
  seen.push_back({nonce, now_ms + kKeepMs});
  return true;
}

}  // namespace varolink
