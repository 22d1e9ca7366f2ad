// The path task on the virtual clock: the replay window for incoming probes, candidate rounds,
// which answering address wins, heartbeats and the fall back to the relay, the passive forced
// relay, and two tasks finding each other over loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/async.h"
#include "base/log.h"
#include "mux_fixture.h"
#include "testkit/testkit.h"
#include "link/path/path_task.h"
#include "link/identity/hex.h"

namespace varolink {
namespace {

using namespace std::chrono_literals;

std::array<uint8_t, 96> material() {
  std::array<uint8_t, 96> m;
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(i * 7 + 3);
  return m;
}

SocketAddress sa(std::string_view text) { return *SocketAddress::parse(text); }

// The peer's cands of `round`, signed as the peer signs them.
wire::Signal peer_cands(const PathKeys& peer, uint64_t round, std::vector<std::string> list) {
  auto mac = path::cands_mac(peer.cands_key, peer.role, round, list);
  return wire::Signal(wire::Cands{round, std::move(list), hex::to_hex(mac)});
}

// One side's task state driven step by step. Without a socket the Mux sends nothing, so
// addresses of every kind may be probed without a packet leaving the machine.
struct Steps {
  explicit Steps(bool with_socket) {
    std::optional<int> fd;
    if (with_socket) fd = addr::bind_link_socket().value();
    mux = Mux::bind(rt.executor(), fd, RelayQueue(kRelayQueueSize), clock).value();
    mux->add_link(link);
    mux->set_relay_peer(link, RelayPeer::bare());
    setup.mux = mux;
    setup.link = link;
    setup.clock = &clock;
    setup.keys = PathKeys::from_material(material(), true);
    setup.allow_loopback = true;
    setup.send_signal = [this](wire::Signal s) { sent.push_back(std::move(s)); };
    setup.local_candidates.set({sa("10.0.0.1:5000")});
    state.emplace(setup.resend_interval, clock.now());
  }
  ~Steps() { mux->close(); }

  path::ProbePacket from_peer(path::ProbeKind kind, uint64_t q) const {
    return path::build_probe(peer.to_peer, kind, q);
  }
  void probe(const SocketAddress& from, uint64_t q) {
    path::handle_probe(setup, *state, {from, from_peer(path::ProbeKind::Probe, q)});
  }
  void answer(const SocketAddress& from, uint64_t q) {
    path::handle_probe(setup, *state, {from, from_peer(path::ProbeKind::Answer, q)});
  }
  // The sequence of a pending probe to `to`; 0 when there is none.
  uint64_t pending_to(const SocketAddress& to) const {
    for (const auto& [q, entry] : state->pending_probes)
      if (entry.first == to) return q;
    return 0;
  }
  void tick(varo::Clock::duration step = path::kTick) {
    clock.advance(step);
    path::on_tick(setup, *state);
  }

  varo::VirtualClock clock;  // outlives the runtime and the Mux that sleep on it
  varo::Runtime rt{1, "varopane-test"};
  std::shared_ptr<Mux> mux;
  std::shared_ptr<MuxLink> link = std::make_shared<MuxLink>(client_link_address());
  PathKeys peer = PathKeys::from_material(material(), false);
  std::vector<wire::Signal> sent;
  PathSetup setup;
  std::optional<PathState> state;
};

// The sequence of the next answer the peer socket receives (probes back are skipped); none
// when no answer came.
std::optional<uint64_t> next_answer(const test::LoopbackSocket& peer_socket, const PathKeys& peer, int* probes_back) {
  for (;;) {
    auto got = peer_socket.receive(2000ms);
    if (!got) return std::nullopt;
    auto checked = path::check_probe(peer.from_peer, got->second);
    if (!checked) continue;
    if (checked->first == path::ProbeKind::Answer) return checked->second;
    if (probes_back) ++*probes_back;
  }
}

TEST(PathTask, KeysOfBothEndsMirror) {
  auto host = PathKeys::from_material(material(), true);
  auto client = PathKeys::from_material(material(), false);
  EXPECT_EQ(host.to_peer, client.from_peer);
  EXPECT_EQ(host.from_peer, client.to_peer);
  EXPECT_EQ(host.peer_role, client.role);
}

TEST(PathTask, ReplayWindowAnswersEachProbeOnce) {
  Steps s(true);
  test::LoopbackSocket peer_socket;
  const SocketAddress from = peer_socket.address();
  int probes_back = 0;

  s.probe(from, 200);
  EXPECT_EQ(next_answer(peer_socket, s.peer, &probes_back), 200u);
  EXPECT_EQ(s.state->remote, std::vector<SocketAddress>{from});  // a new source joins the list
  EXPECT_TRUE(s.state->probe_until >= s.clock.now() + path::kProbeWindowAfterProbe);

  // Refused: sequence 0, a repeat, 128 below the highest. The next answer proves none was sent.
  s.probe(from, 0);
  s.probe(from, 200);
  s.probe(from, 72);
  s.probe(from, 73);  // 127 below: answered once
  EXPECT_EQ(next_answer(peer_socket, s.peer, &probes_back), 73u);
  s.probe(from, 73);
  s.probe(from, 201);
  EXPECT_EQ(next_answer(peer_socket, s.peer, &probes_back), 201u);

  // A jump of more than the window forgets everything below it.
  s.probe(from, 1000);
  EXPECT_EQ(next_answer(peer_socket, s.peer, &probes_back), 1000u);
  s.probe(from, 872);
  s.probe(from, 873);
  EXPECT_EQ(next_answer(peer_socket, s.peer, &probes_back), 873u);

  // The first probe was probed back; while that probe waits for its answer, no other is.
  auto extra = next_answer(peer_socket, s.peer, &probes_back);
  EXPECT_FALSE(extra.has_value());
  EXPECT_EQ(probes_back, 1);
  EXPECT_EQ(s.state->remote.size(), 1u);

  // Probes with a bad tag, for the other direction, or from an unusable source are dropped.
  auto forged = s.from_peer(path::ProbeKind::Probe, 2000);
  forged[20] ^= 1;
  path::handle_probe(s.setup, *s.state, {from, forged});
  path::handle_probe(s.setup, *s.state, {from, path::build_probe(s.peer.from_peer, path::ProbeKind::Probe, 2001)});
  s.probe(sa("0.0.0.0:9"), 2002);
  EXPECT_EQ(s.state->highest_seen, 1000u);
  EXPECT_EQ(s.state->remote.size(), 1u);
}

TEST(PathTask, AProbeIsProbedBackOnlyWhenThePathIsNotAlreadyBeingLearnt) {
  Steps s(false);
  const auto a = sa("10.0.0.5:4000");
  uint64_t q = 1;

  // A first probe from a: answered, and probed back so this side learns the path too.
  s.probe(a, q++);
  const uint64_t ours = s.pending_to(a);
  ASSERT_NE(ours, 0u);
  // More probes while ours waits for its answer: answered, not probed back.
  s.probe(a, q++);
  s.probe(a, q++);
  EXPECT_EQ(s.state->sequence, ours);

  // a answered: its probes within the next second (the peer's heartbeats) are not probed back,
  // so the two ends do not probe each other for ever.
  s.answer(a, ours);
  ASSERT_EQ(s.setup.path.get(), PathKind::DirectLocal);
  s.clock.advance(500ms);
  s.probe(a, q++);
  s.clock.advance(500ms);
  s.probe(a, q++);
  EXPECT_EQ(s.state->sequence, ours);

  // Heard from more than a second ago, with nothing of ours waiting: probed back again.
  s.clock.advance(10ms);
  s.probe(a, q++);
  EXPECT_EQ(s.state->sequence, ours + 1);
  EXPECT_EQ(s.pending_to(a), ours + 1);
}

TEST(PathTask, CandidateRoundsAndTheRemoteList) {
  Steps s(false);
  s.setup.allow_loopback = false;
  varo::log::Capture log;

  auto bad = peer_cands(s.peer, 5, {"10.0.0.1:4000"});
  std::get<wire::Cands>(bad.body).mac[0] ^= 1;
  path::handle_cands(s.setup, *s.state, bad);
  EXPECT_TRUE(log.has("ignored a cands without a valid MAC"));
  EXPECT_FALSE(s.state->last_round);
  // Our own cands echoed back carry the wrong role and are refused the same way.
  path::handle_cands(s.setup, *s.state, peer_cands(s.setup.keys, 5, {"10.0.0.1:4000"}));
  EXPECT_EQ(log.count("ignored a cands without a valid MAC"), 2u);

  std::vector<std::string> first;
  for (int i = 1; i <= 6; ++i) first.push_back("10.0.0." + std::to_string(i) + ":4000");
  path::handle_cands(s.setup, *s.state, peer_cands(s.peer, 5, first));
  ASSERT_EQ(s.state->remote.size(), 6u);
  EXPECT_EQ(s.state->pending_probes.size(), 6u);  // probed at once
  ASSERT_EQ(s.sent.size(), 1u);                   // answered with ours: none sent before
  auto ours = wire::verified_cands(s.peer.cands_key, s.setup.keys.role, s.sent[0]);
  ASSERT_TRUE(ours.has_value());
  EXPECT_EQ(ours->first, 1u);
  EXPECT_EQ(ours->second, std::vector<std::string>{"10.0.0.1:5000"});

  // A repeated or older round is ignored even with a valid MAC.
  path::handle_cands(s.setup, *s.state, peer_cands(s.peer, 5, {"10.9.9.9:1"}));
  path::handle_cands(s.setup, *s.state, peer_cands(s.peer, 1, {"10.9.9.9:1"}));
  EXPECT_EQ(s.state->remote.size(), 6u);
  EXPECT_EQ(*s.state->last_round, 5u);

  // 12 new addresses and 6 old ones: the 12, then the 4 oldest old ones.
  std::vector<std::string> second;
  for (int i = 1; i <= 12; ++i) second.push_back("10.0.1." + std::to_string(i) + ":4000");
  s.clock.advance(1s);
  path::handle_cands(s.setup, *s.state, peer_cands(s.peer, 6, second));
  ASSERT_EQ(s.state->remote.size(), 16u);
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(s.state->remote[i], sa(second[i]));
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(s.state->remote[12 + i], sa(first[i]));
  EXPECT_EQ(s.sent.size(), 1u);  // our last send is only 1 s old

  // Unparsable and refused texts are skipped; after 2 s our list goes out again.
  s.clock.advance(1s);
  path::handle_cands(s.setup, *s.state, peer_cands(s.peer, 7, {"nonsense", "127.0.0.1:5", "0.0.0.0:9", "10.0.2.1:4000"}));
  ASSERT_EQ(s.state->remote.size(), 16u);
  EXPECT_EQ(s.state->remote[0], sa("10.0.2.1:4000"));
  EXPECT_EQ(s.state->remote[1], sa(second[0]));
  EXPECT_EQ(s.sent.size(), 2u);
  EXPECT_EQ(s.state->probe_until, s.clock.now() + path::kProbeWindow);
}

TEST(PathTask, BetterAnsweringAddressWins) {
  Steps s(false);
  varo::log::Capture log;
  const auto local = sa("10.0.0.5:4000"), internet = sa("81.0.2.9:4000"), loop = sa("127.0.0.1:4000");
  path::handle_cands(s.setup, *s.state, peer_cands(s.peer, 1, {"10.0.0.5:4000", "81.0.2.9:4000", "127.0.0.1:4000"}));
  ASSERT_EQ(s.pending_to(local), 1u);
  ASSERT_EQ(s.pending_to(internet), 2u);
  s.clock.advance(40ms);

  // An answer from another address than the one probed is dropped, and its probe is used up.
  s.answer(local, 2);
  EXPECT_EQ(s.setup.path.get(), PathKind::Relay);
  EXPECT_EQ(s.pending_to(internet), 0u);
  s.answer(internet, 2);
  EXPECT_EQ(s.setup.path.get(), PathKind::Relay);

  s.answer(local, 1);
  EXPECT_EQ(s.setup.path.get(), PathKind::DirectLocal);
  EXPECT_EQ(s.link->direct(), local);
  EXPECT_TRUE(log.has("direct path to 10.0.0.5:4000 (DirectLocal), probe round trip 40 ms"));
  EXPECT_EQ(s.link->addresses(), std::vector<SocketAddress>{local});

  // Within the probing window the others are probed again, the chosen one is not.
  s.tick();
  EXPECT_EQ(s.pending_to(local), 0u);
  s.answer(internet, s.pending_to(internet));
  EXPECT_EQ(s.setup.path.get(), PathKind::DirectLocal);  // not better than a LAN path
  s.answer(loop, s.pending_to(loop));
  EXPECT_EQ(s.setup.path.get(), PathKind::Loopback);
  EXPECT_EQ(s.link->direct(), loop);

  // While the loopback path misses its heartbeats, any answering address replaces it.
  for (int i = 0; i < 5; ++i) s.tick();
  EXPECT_TRUE(s.state->relay_too);
  EXPECT_TRUE(s.link->relay_too());
  ASSERT_NE(s.pending_to(internet), 0u);
  s.answer(internet, s.pending_to(internet));
  EXPECT_EQ(s.setup.path.get(), PathKind::DirectInternet);
  EXPECT_EQ(s.link->direct(), internet);
  EXPECT_FALSE(s.link->relay_too());
  EXPECT_FALSE(s.state->relay_too);
}

TEST(PathTask, HeartbeatsThenRelayTooThenBackToTheRelay) {
  Steps s(false);
  varo::log::Capture log;
  const auto a = sa("10.0.0.5:4000");
  path::handle_cands(s.setup, *s.state, peer_cands(s.peer, 1, {"10.0.0.5:4000"}));
  s.answer(a, s.pending_to(a));
  ASSERT_EQ(s.setup.path.get(), PathKind::DirectLocal);
  const size_t cands_sent = s.sent.size();

  // Healthy: answered at once, one heartbeat every 500 ms and no relay copies.
  const uint64_t before = s.state->sequence;
  for (int i = 0; i < 8; ++i) {
    s.tick();
    if (uint64_t q = s.pending_to(a)) s.answer(a, q);
    EXPECT_FALSE(s.link->relay_too());
  }
  EXPECT_EQ(s.state->sequence - before, 4u);

  // Silent: after more than 1 s a probe on every tick and every QUIC segment both ways.
  uint64_t at = s.state->sequence;
  for (int i = 0; i < 4; ++i) s.tick();  // 1.0 s of silence
  EXPECT_FALSE(s.link->relay_too());
  s.tick();  // 1.25 s
  s.tick();  // 1.5 s
  EXPECT_TRUE(s.link->relay_too());
  EXPECT_TRUE(log.has("direct path to 10.0.0.5:4000 missed its heartbeats: relay too"));
  at = s.state->sequence;
  for (int i = 0; i < 6; ++i) s.tick();  // up to 3.0 s
  EXPECT_EQ(s.state->sequence - at, 6u);
  EXPECT_EQ(s.setup.path.get(), PathKind::DirectLocal);
  EXPECT_EQ(s.sent.size(), cands_sent);

  s.tick();  // 3.25 s: back on the relay, our candidates go out again
  EXPECT_EQ(s.setup.path.get(), PathKind::Relay);
  EXPECT_FALSE(s.link->direct().has_value());
  EXPECT_FALSE(s.link->relay_too());
  EXPECT_EQ(s.sent.size(), cands_sent + 1);
  for (int i = 0; i < 8; ++i) s.tick();
  EXPECT_EQ(log.count("direct path to 10.0.0.5:4000 went silent: back to the relay"), 1u);
  EXPECT_EQ(log.count("missed its heartbeats"), 1u);

  // On the relay the candidates are resent every resend interval, not before.
  const size_t after_fallback = s.sent.size();
  s.tick(s.setup.resend_interval - 3s);
  EXPECT_EQ(s.sent.size(), after_fallback);
  s.tick(3s);
  EXPECT_EQ(s.sent.size(), after_fallback + 1);
}

TEST(PathTask, HeartbeatAnsweredWhileRelayTooClearsIt) {
  Steps s(false);
  const auto a = sa("10.0.0.5:4000");
  path::handle_cands(s.setup, *s.state, peer_cands(s.peer, 1, {"10.0.0.5:4000"}));
  s.answer(a, s.pending_to(a));
  for (int i = 0; i < 6; ++i) s.tick();
  ASSERT_TRUE(s.link->relay_too());
  s.answer(a, s.pending_to(a));
  EXPECT_FALSE(s.link->relay_too());
  EXPECT_FALSE(s.state->relay_too);
  EXPECT_EQ(s.link->direct(), a);
  // Answers older than 5 whole seconds are forgotten, so a late one changes nothing.
  const uint64_t stale = s.state->sequence;
  for (int i = 0; i < 25; ++i) s.tick();
  EXPECT_EQ(s.state->pending_probes.count(stale), 0u);
}

TEST(PathTask, ForcedRelayStaysPassive) {
  Steps s(true);
  test::LoopbackSocket peer_socket;
  s.setup.force_relay = true;
  s.setup.local_candidates.set({sa("127.0.0.1:5000")});
  std::atomic<int> sends{0};
  s.setup.send_signal = [&](wire::Signal) { ++sends; };
  auto incoming = s.setup.incoming;
  auto stop = s.setup.stop;
  auto published = s.setup.path;
  auto task = varo::spawn(s.rt.executor(), path::run_path_task(s.setup));

  ASSERT_TRUE(incoming.try_send(peer_cands(s.peer, 1, {peer_socket.address().to_string()})));
  ASSERT_TRUE(incoming.try_send(path::ResendRequest{}));
  EXPECT_TRUE(varo::testkit::wait_until([&] { return incoming.size() == 0; }));
  s.setup.local_candidates.set({sa("127.0.0.1:5001")});
  EXPECT_FALSE(task.is_finished());
  stop.set(true);
  EXPECT_TRUE(task.join_blocking_for(5s));
  EXPECT_EQ(sends.load(), 0);
  EXPECT_EQ(published.get(), PathKind::Relay);
  EXPECT_FALSE(s.link->probe_id().has_value());  // nothing registered with the Mux
  EXPECT_FALSE(peer_socket.receive(100ms).has_value());
}

// Two sides in one process, each a Mux on the loopback with its own task; their Signals
// travel straight into each other's incoming queue.
struct TaskSide {
  TaskSide(varo::Runtime& rt, varo::Clock& clock, bool host, bool allow_loopback) {
    mux = Mux::bind(rt.executor(), addr::bind_link_socket().value(), RelayQueue(kRelayQueueSize), clock).value();
    mux->add_link(link);
    setup.mux = mux;
    setup.link = link;
    setup.clock = &clock;
    setup.keys = PathKeys::from_material(material(), host);
    setup.allow_loopback = allow_loopback;
    setup.local_candidates.set({SocketAddress::v4({127, 0, 0, 1}, *mux->local_port())});
  }
  ~TaskSide() {
    setup.stop.set(true);
    task.join_blocking_for(5s);
    mux->close();
  }
  void start(varo::Runtime& rt, TaskSide& other) {
    auto to = other.setup.incoming;
    auto count = sent;
    setup.send_signal = [to, count](wire::Signal signal) mutable {
      ++*count;
      (void)to.try_send(std::move(signal));
    };
    task = varo::spawn(rt.executor(), path::run_path_task(setup));
  }

  std::shared_ptr<Mux> mux;
  std::shared_ptr<MuxLink> link = std::make_shared<MuxLink>(client_link_address());
  std::shared_ptr<std::atomic<int>> sent = std::make_shared<std::atomic<int>>(0);
  PathSetup setup;
  varo::Task<void> task;
};

TEST(PathTask, TwoTasksMoveToLoopbackWhenAllowed) {
  varo::log::Capture log;
  varo::VirtualClock clock;
  varo::Runtime rt(2, "varopane-test");
  TaskSide host(rt, clock, true, true), client(rt, clock, false, true);
  host.start(rt, client);
  client.start(rt, host);
  // Time stands still: the candidate exchange and the probes alone find the path.
  EXPECT_TRUE(varo::testkit::wait_until([&] {
    return host.setup.path.get() == PathKind::Loopback && client.setup.path.get() == PathKind::Loopback;
  }));
  const auto client_at = client.setup.local_candidates.get()[0];
  EXPECT_TRUE(varo::testkit::wait_until(
      [&] { return log.has("direct path to " + client_at.to_string() + " (Loopback), probe round trip 0 ms"); }));
  EXPECT_EQ(host.link->direct(), client_at);

  // A new local list goes out at once; a resend request sends the same list again. (The count
  // is read as it stands: the path's own last signals may still be going out.)
  const int before = client.sent->load();
  client.setup.local_candidates.set({client_at, SocketAddress::v4({127, 0, 0, 1}, 9)});
  EXPECT_TRUE(varo::testkit::wait_until([&] { return client.sent->load() >= before + 1; }))
      << client.sent->load() << " signals, " << before << " before the new list";
  const int with_list = client.sent->load();
  ASSERT_TRUE(client.setup.incoming.try_send(path::ResendRequest{}));
  EXPECT_TRUE(varo::testkit::wait_until([&] { return client.sent->load() >= with_list + 1; }))
      << client.sent->load() << " signals, " << with_list << " before the resend request";

  // Closing the incoming queue ends the task; the chosen path stays as it was.
  client.setup.incoming.close();
  EXPECT_TRUE(client.task.join_blocking_for(5s));
  EXPECT_EQ(client.setup.path.get(), PathKind::Loopback);
  host.setup.stop.close();  // losing the stop signal's owner ends it too
  EXPECT_TRUE(host.task.join_blocking_for(5s));
}

TEST(PathTask, LoopbackCandidatesRefusedUnlessAllowed) {
  varo::VirtualClock clock;
  varo::Runtime rt(2, "varopane-test");
  TaskSide host(rt, clock, true, false), client(rt, clock, false, false);
  host.start(rt, client);
  client.start(rt, host);
  EXPECT_TRUE(varo::testkit::wait_until([&] { return host.sent->load() >= 1 && client.sent->load() >= 1; }));
  // Let the probing window run out on the virtual clock, tick by tick.
  for (int i = 0; i < 30; ++i) {
    clock.wait_for_sleepers(2);
    clock.advance(path::kTick);
  }
  EXPECT_EQ(host.setup.path.get(), PathKind::Relay);
  EXPECT_EQ(client.setup.path.get(), PathKind::Relay);
  EXPECT_FALSE(host.link->direct().has_value());
}

}  // namespace
}  // namespace varolink
