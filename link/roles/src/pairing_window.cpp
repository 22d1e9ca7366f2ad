// The pairing window's rule for hellos that carry a pairing proof.
#include "link/roles/pairing_window.h"

namespace varolink {

// Checks the proof before it looks at the claim, so a device that cannot prove the secret is not
// told that another one holds the window; nullopt lets the hello pass.
std::optional<wire::RejectReason> PairingWindow::judge(const DeviceId& host, const DeviceId& device,
                                                       const std::array<std::uint8_t, 32>& proof,
                                                       varo::Clock::time_point now, bool claimant_linked) const {
  const bool open = open_at(now);
  // A pending request keeps the claim in force after the window has shut.
  const bool contested = claimant && *claimant != device && (open || request);
  if (!wire::pairing_proof_matches(secret, host, device, proof))
    return open ? wire::RejectReason::BadPairing : wire::RejectReason::PairingClosed;
  if (contested) return claimant_linked ? wire::RejectReason::PairingClosed : wire::RejectReason::PairingContested;
  if (!open) return wire::RejectReason::PairingClosed;
  return std::nullopt;
}

}  // namespace varolink
