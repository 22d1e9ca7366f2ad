// The path task of one session: exchanges candidate lists with the peer, probes the peer's
// addresses, moves the session's MuxLink to the best direct path that answers and back to the
// relay when that path falls silent, and publishes the PathKind in use.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "link/net/addr.h"
#include "link/net/gather.h"
#include "link/net/mux.h"
#include "link/path/path_keys.h"
#include "link/identity/wire.h"

namespace varolink {

namespace path {

inline constexpr std::chrono::milliseconds kTick{250};
inline constexpr std::chrono::seconds kProbeWindow{6};
inline constexpr std::chrono::seconds kProbeWindowAfterProbe{2};
inline constexpr std::chrono::milliseconds kHeartbeat{500};
inline constexpr std::chrono::seconds kRelayTooAfter{1};
inline constexpr std::chrono::seconds kBackToRelayAfter{3};
inline constexpr std::chrono::seconds kDefaultResendInterval{15};
inline constexpr std::int64_t kPendingProbeSeconds = 5;  // forgotten once older than this
inline constexpr std::int64_t kMinCandsGapSeconds = 2;   // before answering a round with ours
inline constexpr std::size_t kMaxRemote = 16;
inline constexpr std::size_t kReplayWindow = 128;

// The owner asks for this side's candidates to be sent again.
struct ResendRequest {
  friend bool operator==(const ResendRequest&, const ResendRequest&) = default;
};
// One item of the task's incoming queue: the peer's cands or a resend request.
using Incoming = std::variant<wire::Signal, ResendRequest>;

// Lower is better; an answering address replaces the chosen one only with a lower rank.
int rank(PathKind kind);

}  // namespace path

// Sends one Signal to the peer through the service; never waits, reports nothing.
using SignalSender = std::function<void(wire::Signal)>;

// What a path task is given; owned by the task.
struct PathSetup {
  varo::Clock::duration resend_interval = path::kDefaultResendInterval;
  bool allow_loopback = false;
  // Passive: nothing is registered, probed or published; the session stays on the relay.
  bool force_relay = false;
  std::shared_ptr<Mux> mux;
  std::shared_ptr<MuxLink> link;
  // This side's candidates as gathering publishes them; a closed watch keeps its last list.
  varo::Watch<gather::Candidates> local_candidates;
  SignalSender send_signal;
  // Bounded by the owner (the host and the client use 32), who also closes it to stop the task.
  varo::Channel<path::Incoming> incoming{32};
  // Created by the owner with Relay; the session reads it for its path reports.
  varo::Watch<PathKind> path{PathKind::Relay};
  PathKeys keys;
  // True (or closed by its owner) stops the task.
  varo::Watch<bool> stop{false};
  varo::Clock* clock = &varo::real_clock();
};

// The task's own state; touched only by the task.
struct PathState {
  using Instant = varo::Clock::time_point;

  PathState(varo::Clock::duration resend_interval, Instant now);

  std::optional<std::uint64_t> last_round;
  std::uint64_t round = 0;
  Instant probe_until;
  Instant next_heartbeat;
  Instant next_resend;
  std::optional<Instant> last_sent;
  std::optional<SocketAddress> current;
  std::map<std::uint64_t, std::pair<SocketAddress, Instant>> pending_probes;
  std::unordered_map<SocketAddress, Instant, SocketAddressHash> last_heard;
  std::uint64_t highest_seen = 0;
  std::bitset<path::kReplayWindow> seen;  // bit d: sequence highest_seen - d was answered
  std::vector<SocketAddress> remote;
  std::uint64_t sequence = 0;
  bool relay_too = false;
};

namespace path {

// Runs until the stop signal reads true or is closed, or the incoming queue is closed.
varo::awaitable<void> run_path_task(PathSetup setup);

// The task's steps, each on the setup's clock.
void send_cands(PathSetup& setup, PathState& state);
void on_tick(PathSetup& setup, PathState& state);
void handle_cands(PathSetup& setup, PathState& state, const wire::Signal& signal);
void handle_probe(PathSetup& setup, PathState& state, const ProbeEntry& probe);

}  // namespace path
}  // namespace varolink
