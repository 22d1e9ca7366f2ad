// Candidate gathering: keeps the list of addresses at which this side's Mux socket might be
// reached (own primary addresses, optionally loopback, what STUN servers see) current, and
// publishes it through a watch that wakes readers only when the list really changes.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "link/net/addr.h"

namespace varolink {
class Mux;
}

namespace varolink::gather {

inline constexpr size_t kMaxCandidates = 12;
inline constexpr std::chrono::seconds kTick{5};
inline constexpr std::chrono::seconds kRegather{120};

struct GatherOptions {
  // Add 127.0.0.1 with the Mux's port as the first candidate.
  bool include_loopback = false;
  // Nothing but that loopback candidate: no local addresses, no STUN.
  bool loopback_only = false;
  // The two STUN servers, queried in this order over IPv4; the second also over IPv6.
  std::array<std::string, 2> stun_servers{"stun.cloudflare.com:3478", "stun.l.google.com:19302"};
  // Where the own primary addresses come from; blocking, run on the blocking pool.
  std::function<addr::LocalAddresses()> local_addresses = addr::local_addresses;
};

using Candidates = std::vector<SocketAddress>;

// Starts gathering for `mux` until `stop` changes or is closed. The returned watch starts
// empty; with no socket in the Mux nothing runs and the watch is returned closed.
varo::Watch<Candidates> start(varo::Executor executor, std::shared_ptr<Mux> mux, GatherOptions options,
                              varo::Watch<bool> stop, varo::Clock& clock = varo::real_clock());

// The task behind `start`; closes `out` when it ends.
varo::awaitable<void> run(std::shared_ptr<Mux> mux, GatherOptions options, varo::Watch<bool> stop,
                          varo::Watch<Candidates> out, varo::Clock& clock);

// The debug form of a list: "[192.168.1.20:52000, 81.0.2.9:3478]".
std::string debug_text(const Candidates& list);

}  // namespace varolink::gather
