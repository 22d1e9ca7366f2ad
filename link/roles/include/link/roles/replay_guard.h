// The host's memory of hello nonces: a nonce a device used within the last four minutes is
// refused, so a recorded hello cannot open a second session.
#pragma once

#include "link/identity/device_id.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>

namespace varolink {

class ReplayGuard {
 public:
  // How many nonces are kept per device, and for how long (a little over the four minutes a
  // hello's time stamp may be off by).
  static constexpr std::size_t kDepth = 64;
  static constexpr std::uint64_t kKeepMs = 240001;

  // True, and the nonce remembered, when `device` has not used it within kKeepMs before
  // `now_ms`; false for a replay.
  [[nodiscard]] bool admit(const DeviceId& device, const std::array<std::uint8_t, 16>& nonce, std::uint64_t now_ms);

 private:
  struct Seen {
    std::array<std::uint8_t, 16> nonce{};
    std::uint64_t expiry = 0;
  };
  std::map<DeviceId, std::deque<Seen>> seen_;
};

}  // namespace varolink
