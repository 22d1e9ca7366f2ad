// The path task: candidate exchange, probing, the choice of the direct path with its
// heartbeats, and the fall back to the relay.
#include "link/path/path_task.h"

#include "base/scope_guard.h"

#include <algorithm>
#include <string>

#include "base/log.h"
#include "link/identity/hex.h"

namespace varolink {

namespace {

// Keeps a session on the best direct path that answers its probes, with the relay as the fallback.
// run_path_task waits on one race of stop signal, timer, incoming queue, probe queue and local
// candidates, and runs one step at a time on a shared PathState, so the steps need no locking
// among themselves. handle_cands fills the list of remote addresses, on_tick probes them, and
// handle_probe answers the peer's probes and passes answers to ours on to handle_answer, which
// picks the direct path. on_tick later watches that path for silence and gives it up.
constexpr const char* kTarget = "varolink::path";

using Instant = PathState::Instant;

// Fractions are cut off, which shifts the limits: a probe sent 5.9 seconds ago counts as 5 and
// stays pending, and it is dropped once 6 full seconds have passed.
std::int64_t whole_seconds(varo::Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

void send_probe(PathSetup& setup, PathState& state, const SocketAddress& to, Instant now) {
  // Incrementing first makes the first sequence 1; handle_probe refuses a probe with sequence 0.
  // The entry is stored before sending, so an answer finds its address and send time.
  ++state.sequence;
  state.pending_probes[state.sequence] = {to, now};
  auto packet = path::build_probe(setup.keys.to_peer, path::ProbeKind::Probe, state.sequence);
  setup.mux->send_raw(to, packet);
}

bool probe_pending_to(const PathState& state, const SocketAddress& to) {
  return std::any_of(state.pending_probes.begin(), state.pending_probes.end(),
                     [&](const auto& entry) { return entry.second.first == to; });
}

bool heard_within(const PathState& state, const SocketAddress& from, Instant now, varo::Clock::duration span) {
  auto heard = state.last_heard.find(from);
  return heard != state.last_heard.end() && now - heard->second <= span;
}

// Marks q as answered; false for a sequence already answered or too old for the window.
bool accept_sequence(PathState& state, std::uint64_t q) {
  // Bit 0 stands for highest_seen, so a newer sequence shifts the window up. With 10 as the
  // highest, 13 shifts by 3 and 10 moves to bit 3; a late 11 then has d = 2 and is accepted once.
  // A jump of 128 or more leaves nothing old in the window, so it is cleared.
  if (q > state.highest_seen) {
    const std::uint64_t shift = q - state.highest_seen;
    if (shift >= path::kReplayWindow) state.seen.reset();
    else state.seen <<= static_cast<size_t>(shift);
    state.seen.set(0);
    state.highest_seen = q;
    return true;
  }
  const std::uint64_t d = state.highest_seen - q;
  if (d >= path::kReplayWindow || state.seen.test(static_cast<size_t>(d))) return false;
  state.seen.set(static_cast<size_t>(d));
  return true;
}

void add_remote(PathState& state, const SocketAddress& s) {
  auto& remote = state.remote;
  if (std::find(remote.begin(), remote.end(), s) != remote.end()) return;
  // A full list gives up its first entry that is not the current path, so a newly seen address
  // still gets a place.
  if (remote.size() >= path::kMaxRemote) {
    auto victim = std::find_if(remote.begin(), remote.end(),
                               [&](const SocketAddress& a) { return !state.current || a != *state.current; });
    if (victim != remote.end()) remote.erase(victim);
  }
  remote.push_back(s);
}

void handle_answer(PathSetup& setup, PathState& state, const SocketAddress& s, std::uint64_t q, Instant now) {
  auto entry = state.pending_probes.find(q);
  if (entry == state.pending_probes.end()) return;
  const auto [probed, sent_at] = entry->second;
  // The entry is used up even if the answer came from another address than the one probed, so a
  // second answer with the same sequence is ignored.
  state.pending_probes.erase(entry);
  if (probed != s) return;

  state.last_heard[s] = now;
  setup.mux->learn_address(*setup.link, s);
  if (state.relay_too && state.current == s) {
    state.relay_too = false;
    setup.link->set_relay_too(false);
  }
  const PathKind kind = addr::path_kind(s);
  if (state.current) {
    if (*state.current == s) return;
    // A working path yields only to a strictly lower rank: DirectInternet (3) does not replace
    // DirectLocal (1), and equal ranks do not alternate. Once the current path has missed its
    // heartbeats, any other address that answers takes over.
    if (!state.relay_too && path::rank(kind) >= path::rank(addr::path_kind(*state.current))) return;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - sent_at).count();
  VARO_INFO(kTarget, "direct path to {} ({}), probe round trip {} ms", s.to_string(), to_string(kind), ms);
  state.current = s;
  state.relay_too = false;
  state.next_heartbeat = now + path::kHeartbeat;
  setup.link->set_direct(*setup.mux, s);
  setup.path.set(kind);
}

// The passive task of a forced relay: waits for the stop signal or the queue's end, and
// drops what arrives unread.
varo::awaitable<void> passive(PathSetup& setup) {
  auto stop = setup.stop.subscribe();
  // A stop that is already true ends the task here; later changes arrive through the subscription.
  if (setup.stop.get()) co_return;
  for (;;) {
    auto incoming = setup.incoming.receive();
    auto changed = stop.changed();
    auto r = co_await varo::race(std::move(changed), std::move(incoming));
    if (r.index() == 0) {
      const auto& v = std::get<0>(r);
      if (!v || *v) co_return;
    } else if (!std::get<1>(r)) {
      co_return;  // the queue closed; a Signal or resend request is dropped unread
    }
  }
}

}  // namespace

namespace path {

int rank(PathKind kind) {
  switch (kind) {
    case PathKind::Loopback: return 0;
    case PathKind::DirectLocal: return 1;
    case PathKind::DirectIpv6: return 2;
    case PathKind::DirectInternet: return 3;
    case PathKind::Relay: return 9;
  }
  return 9;
}

}  // namespace path

// probe_until starts at now, so the window is closed and no remote address is probed until
// candidates are exchanged or a probe arrives.
PathState::PathState(varo::Clock::duration resend_interval, Instant now)
    : probe_until(now), next_heartbeat(now), next_resend(now + resend_interval) {}

namespace path {

void send_cands(PathSetup& setup, PathState& state) {
  const Instant now = setup.clock->now();
  std::vector<std::string> texts;
  for (const auto& c : setup.local_candidates.get()) texts.push_back(c.to_string());
  // The round rises with each list, since the peer ignores a round that is not above the last one
  // it accepted. The MAC is computed before texts is moved into the message.
  ++state.round;
  const auto mac = cands_mac(setup.keys.cands_key, setup.keys.role, state.round, texts);
  wire::Cands cands{state.round, std::move(texts), hex::to_hex(mac)};
  if (setup.send_signal) setup.send_signal(wire::Signal(std::move(cands)));
  state.last_sent = now;
  state.probe_until = now + kProbeWindow;
  state.next_resend = now + setup.resend_interval;
}

void on_tick(PathSetup& setup, PathState& state) {
  const Instant now = setup.clock->now();
  std::erase_if(state.pending_probes,
                [&](const auto& e) { return whole_seconds(now - e.second.second) > kPendingProbeSeconds; });

  // An open window probes each listed address on every tick, about 24 times over 6 seconds at 250
  // ms. The current path is left out because the heartbeat below covers it.
  if (now < state.probe_until) {
    const auto targets = state.remote;  // sending never changes the list, but stay safe
    for (const auto& a : targets)
      if (a != state.current) send_probe(setup, state, a, now);
  }

  if (!state.current) {
    // Without a direct path the list is repeated at each resend interval, unless there is nothing
    // to announce.
    if (now < state.next_resend || setup.local_candidates.get().empty()) return;
    send_cands(setup, state);
    return;
  }

  // Taken by value, because current is reset below while the address is still needed.
  const SocketAddress a = *state.current;
  auto heard = state.last_heard.find(a);
  const varo::Clock::duration silence = heard == state.last_heard.end() ? varo::Clock::duration::zero() : now - heard->second;
  // The longer limit is tested first, as it also satisfies the shorter one. With ticks every 250
  // ms counted from the last answer, the relay joins in at 1.25 seconds and takes over at 3.25.
  if (silence > kBackToRelayAfter) {
    VARO_INFO(kTarget, "direct path to {} went silent: back to the relay", a.to_string());
    state.current.reset();
    state.relay_too = false;
    state.last_heard.erase(a);
    setup.link->set_direct(*setup.mux, std::nullopt);
    setup.path.set(PathKind::Relay);
    // Sending the list also reopens the probe window, so the lost address, if still listed, is
    // probed again now that it is no longer current.
    send_cands(setup, state);
    return;
  }
  if (silence > kRelayTooAfter) {
    if (!state.relay_too) {
      VARO_DEBUG(kTarget, "direct path to {} missed its heartbeats: relay too", a.to_string());
      state.relay_too = true;
      setup.link->set_relay_too(true);
    }
    // While the path is in doubt it is probed on every tick instead of every 500 ms, so a recovery
    // shows sooner.
    send_probe(setup, state, a, now);
    return;
  }
  if (now < state.next_heartbeat) return;
  state.next_heartbeat = now + kHeartbeat;
  send_probe(setup, state, a, now);
}

void handle_cands(PathSetup& setup, PathState& state, const wire::Signal& signal) {
  auto verified = wire::verified_cands(setup.keys.cands_key, setup.keys.peer_role, signal);
  if (!verified) {
    VARO_DEBUG(kTarget, "ignored a cands without a valid MAC");
    return;
  }
  const auto& [round, list] = *verified;
  // An old or repeated round is dropped even with a valid MAC, so a delayed or replayed list
  // cannot replace a newer one.
  if (state.last_round && round <= *state.last_round) return;
  state.last_round = round;

  std::vector<SocketAddress> fresh;
  for (const auto& text : list) {
    auto a = SocketAddress::parse(text);
    if (a && addr::is_usable(*a, setup.allow_loopback)) fresh.push_back(*a);
  }
  // Older addresses, including those learned from probes, follow the announced ones while there is
  // room: 12 new and 10 other old ones keep the first 4 old.
  for (const auto& old : state.remote) {
    if (fresh.size() >= kMaxRemote) break;
    if (std::find(fresh.begin(), fresh.end(), old) == fresh.end()) fresh.push_back(old);
  }
  state.remote = std::move(fresh);

  const Instant now = setup.clock->now();
  state.probe_until = now + kProbeWindow;
  // The peer may answer our list with its own, so the gap holds back a back-and-forth of lists. A
  // list sent 1.9 seconds ago counts as 1 second and is not yet due.
  const bool due = !state.last_sent || whole_seconds(now - *state.last_sent) >= kMinCandsGapSeconds;
  if (due && !setup.local_candidates.get().empty()) send_cands(setup, state);
  // Ticking at once probes the new addresses without waiting for the timer.
  on_tick(setup, state);
}

void handle_probe(PathSetup& setup, PathState& state, const ProbeEntry& probe) {
  auto checked = check_probe(setup.keys.from_peer, probe.bytes);
  if (!checked) return;
  const SocketAddress& s = probe.from;
  if (!addr::is_usable(s, setup.allow_loopback)) return;
  const auto [kind, q] = *checked;
  const Instant now = setup.clock->now();

  // Answers branch off before accept_sequence because they carry our sequence numbers, while the
  // replay window tracks the peer's.
  if (kind == ProbeKind::Answer) {
    handle_answer(setup, state, s, q, now);
    return;
  }
  if (q == 0 || !accept_sequence(state, q)) return;
  // The answer repeats the peer's sequence, which is how the peer finds its pending probe.
  auto answer = build_probe(setup.keys.to_peer, ProbeKind::Answer, q);
  setup.mux->send_raw(s, answer);
  add_remote(state, s);
  // A probe of ours goes back so this side learns the path too, unless one to s already waits
  // for its answer or s answered within the last second: probing back every probe would make
  // the two ends probe each other for ever, one exchange per round trip.
  if (!probe_pending_to(state, s) && !heard_within(state, s, now, kRelayTooAfter)) send_probe(setup, state, s, now);
  // Taking the later time keeps this 2-second extension from cutting short a 6-second window that
  // is already open.
  state.probe_until = std::max(state.probe_until, now + kProbeWindowAfterProbe);
}

varo::awaitable<void> run_path_task(PathSetup setup) {
  if (setup.force_relay) {
    co_await passive(setup);
    co_return;
  }
  ProbeQueue probes(kProbeQueueSize);
  setup.mux->attach_path(setup.link, setup.keys.from_peer.probe_id, probes);
  // The guard closes the queue on every way out, including the early return below.
  varo::ScopeGuard closer([probes]() mutable { probes.close(); });

  varo::Clock& clock = *setup.clock;
  PathState state(setup.resend_interval, clock.now());
  auto stop = setup.stop.subscribe();
  auto local = setup.local_candidates.subscribe();
  bool watch_local = !setup.local_candidates.is_closed();
  if (setup.stop.get()) co_return;

  Instant next_tick = clock.now();  // the first tick comes at once
  if (!setup.local_candidates.get().empty()) path::send_cands(setup, state);

  varo::Watch<gather::Candidates> idle;  // never set: stands in once gathering is gone
  auto idle_reader = idle.subscribe();
  for (;;) {
    auto stopped = stop.changed();
    auto tick = clock.sleep_until(next_tick);
    auto item = setup.incoming.receive();
    auto probe = probes.receive();
    auto listed = watch_local ? local.changed() : idle_reader.changed();
    auto r = co_await varo::race(std::move(stopped), std::move(tick), std::move(item), std::move(probe),
                                 std::move(listed));
    // The index follows the order of the arguments to race, so the cases must change together with
    // it.
    switch (r.index()) {
      case 0: {
        const auto& v = std::get<0>(r);
        if (!v || *v) co_return;
        break;
      }
      case 1: {
        path::on_tick(setup, state);
        const Instant now = clock.now();
        next_tick += path::kTick;
        // If the next tick was due at 1000 ms and it is now 1600, two whole ticks fit in the 600
        // ms gap, so three are added and the next comes at 1750.
        if (next_tick <= now) {
          // Missed ticks are skipped, not made up: the next one stays on the 250 ms grid.
          next_tick += ((now - next_tick) / path::kTick + 1) * path::kTick;
        }
        break;
      }
      case 2: {
        auto& v = std::get<2>(r);
        if (!v) co_return;
        // A resend request is served at once, without the two-second gap that handle_cands keeps.
        if (auto* signal = std::get_if<wire::Signal>(&*v)) path::handle_cands(setup, state, *signal);
        else path::send_cands(setup, state);
        break;
      }
      case 3: {
        if (auto& v = std::get<3>(r)) path::handle_probe(setup, state, *v);
        break;
      }
      default: {
        if (std::get<4>(r)) path::send_cands(setup, state);
        else watch_local = false;  // gathering is gone; its last list stays in use
        break;
      }
    }
  }
}

}  // namespace path
}  // namespace varolink
