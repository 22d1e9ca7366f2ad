// The host's pairing window rule and its memory of hello nonces, without a network.
#include "link/identity/identity.h"
#include "link/roles/pairing_window.h"
#include "link/identity/random.h"
#include "link/roles/replay_guard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace varolink {
namespace {

using namespace std::chrono_literals;
using Reason = wire::RejectReason;

// judge answers with no value when the device may pair, or with the reason for the refusal.
TEST(PairingWindowRule, ProofOpennessAndClaimantDecideTheAnswer) {
  const DeviceId host = Identity::generate().device_id();
  const DeviceId device = Identity::generate().device_id();
  const DeviceId first = Identity::generate().device_id();
  // A fixed start time goes into judge by hand, so the cases never wait for or depend on the real
  // clock.
  const varo::Clock::time_point t0{std::chrono::seconds(1000)};
  PairingWindow window;
  window.secret = crypto::Secret<16>(crypto::random_bytes<16>());
  window.deadline = t0 + 600s;
  const auto good = wire::pairing_proof(window.secret, host, device);
  auto bad = good;
  // One changed bit keeps the proof the right size but wrong.
  bad[0] ^= 1;

  struct Case {
    std::string what;
    bool right_proof;
    varo::Clock::time_point now;
    std::optional<DeviceId> claimant;
    bool request_waits;
    bool claimant_linked;
    std::optional<Reason> answer;
  };
  // The order of the checks shows in the rows. While the window is open, a wrong proof is answered
  // before any contest; once closed, it gets PairingClosed like a right one. The deadline itself
  // counts as closed, as t0 + 600s shows. At t0 + 700s another device's waiting request still
  // gives PairingContested, and without that request the answer is PairingClosed.
  const std::vector<Case> cases = {
      {"open, right proof", true, t0, std::nullopt, false, false, std::nullopt},
      {"open, the same device claimed it", true, t0, device, false, false, std::nullopt},
      {"open, wrong proof", false, t0, std::nullopt, false, false, Reason::BadPairing},
      {"closed, wrong proof", false, t0 + 600s, std::nullopt, false, false, Reason::PairingClosed},
      {"closed, right proof", true, t0 + 600s, std::nullopt, false, false, Reason::PairingClosed},
      {"open, another device claimed it", true, t0, first, false, false, Reason::PairingContested},
      {"open, another device has its link", true, t0, first, false, true, Reason::PairingClosed},
      {"closed while another's request waits", true, t0 + 700s, first, true, false, Reason::PairingContested},
      {"closed, another's claim is over", true, t0 + 700s, first, false, false, Reason::PairingClosed},
      {"wrong proof beats the contest", false, t0, first, false, false, Reason::BadPairing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one window, so claimant and request are both set again, or the previous row
    // would change this answer.
    window.claimant = c.claimant;
    window.request.reset();
    if (c.request_waits) window.request = PendingPairing{"first", first, {}, {}};
    EXPECT_EQ(window.judge(host, device, c.right_proof ? good : bad, c.now, c.claimant_linked), c.answer);
  }
}

TEST(ReplayGuard, RefusesANonceSeenWithinTheWindowPerDeviceAndForgetsTheOldest) {
  ReplayGuard guard;
  const DeviceId a = Identity::generate().device_id();
  const DeviceId b = Identity::generate().device_id();
  const std::array<std::uint8_t, 16> nonce{1, 2, 3};
  const std::uint64_t t = 1'000'000;
  EXPECT_TRUE(guard.admit(a, nonce, t));
  // The last millisecond of the window still refuses. This refused try must not renew the entry,
  // or the admission at exactly t + kKeepMs below would fail.
  EXPECT_FALSE(guard.admit(a, nonce, t + ReplayGuard::kKeepMs - 1));
  EXPECT_TRUE(guard.admit(b, nonce, t + 1));  // another device's nonces are its own
  EXPECT_TRUE(guard.admit(a, nonce, t + ReplayGuard::kKeepMs));  // expired, so fresh again

  // A full memory lets the oldest nonce go first.
  ReplayGuard full;
  // All entries carry the same time, so none expires and only the depth can push one out. The
  // counter in the first byte makes each nonce different.
  for (std::size_t i = 0; i < ReplayGuard::kDepth; ++i) {
    std::array<std::uint8_t, 16> n{};
    n[0] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(full.admit(a, n, t));
  }
  std::array<std::uint8_t, 16> extra{};
  // Byte 1 is zero in every nonce above, so this one is new and needs a place.
  extra[1] = 1;
  EXPECT_TRUE(full.admit(a, extra, t));
  std::array<std::uint8_t, 16> oldest{}, second{};
  second[0] = 1;
  // This has to come before the oldest nonce is tried again: admitting that one needs a place too,
  // and the second would be the next to go.
  EXPECT_FALSE(full.admit(a, second, t));
  EXPECT_TRUE(full.admit(a, oldest, t));
}

}  // namespace
}  // namespace varolink
