// The host's pairing window: how long it stays open, the secret its link carries, the device
// that claimed it and the request waiting for the person's answer, and the rule a hello that
// carries a pairing proof is judged by.
#pragma once

#include "base/clock.h"
#include "link/identity/device_id.h"
#include "link/identity/secret.h"
#include "link/identity/wire.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace varolink {

// A device that asked to pair and waits for the person at the host to approve or deny it.
struct PendingPairing {
  std::string name;
  DeviceId device;
  std::array<std::uint8_t, 16> nonce{};
  wire::PeerNumber peer{};
};

struct PairingWindow {
  std::optional<PendingPairing> request;
  varo::Clock::time_point deadline;
  crypto::Secret<16> secret;  // wiped when the window is dropped
  std::optional<DeviceId> claimant;

  bool open_at(varo::Clock::time_point now) const { return now < deadline; }
  bool requested_by(const wire::PeerNumber& peer) const { return request && request->peer == peer; }

  // The answer to an unpaired device's hello with pairing proof `proof` at `now`: none when
  // it may go on, else the reason it is refused. A wrong proof is BadPairing while the window
  // is open; a second device while another holds the window contests it (PairingContested),
  // unless the first already has its link (PairingClosed).
  std::optional<wire::RejectReason> judge(const DeviceId& host, const DeviceId& device,
                                          const std::array<std::uint8_t, 32>& proof,
                                          varo::Clock::time_point now, bool claimant_linked) const;
};

}  // namespace varolink
