// The UDP multiplexer in one process: dispatch precedence, routing tables, sends for QUIC over
// the direct path and the relay, and STUN queries against a real turnserver and a scripted one.
#include "link/net/mux.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <random>
#include <thread>

#include "base/async.h"
#include "mux_fixture.h"
#include "testkit/testkit.h"
#include "testkit/turnserver.h"

namespace varolink {
namespace {

using namespace std::chrono_literals;
using test::bytes;
using test::LoopbackSocket;

SocketAddress sa(std::string_view t) { return SocketAddress::parse(t).value(); }

path::ProbePacket probe_for(path::ProbeId id, uint8_t fill = 0) {
  path::ProbePacket p{};
  std::copy(path::kProbeMagic.begin(), path::kProbeMagic.end(), p.begin());
  std::copy(id.begin(), id.end(), p.begin() + 4);
  for (size_t i = 8; i < p.size(); ++i) p[i] = fill;
  return p;
}

// Runs a query to its end on the runtime, with a real-time safety net.
std::optional<SocketAddress> run(varo::Runtime& rt, varo::awaitable<std::optional<SocketAddress>> a) {
  auto task = varo::spawn(rt.executor(), std::move(a));
  EXPECT_TRUE(task.join_blocking_for(10000ms));
  auto r = task.take_result();
  return r.ok() ? *r : std::nullopt;
}

struct Relayless {
  varo::Runtime rt{1, "varopane-test"};
  RelayQueue relay{kRelayQueueSize};
  std::shared_ptr<Mux> mux = Mux::bind(rt.executor(), std::nullopt, relay).value();
};

// A multiplexer on its own UDP socket, timed by `clock`; closed when the test ends.
struct OnSocket {
  explicit OnSocket(std::size_t threads, varo::Clock& clock = varo::real_clock())
      : rt(threads, "varopane-test"),
        mux(Mux::bind(rt.executor(), addr::bind_link_socket().value(), relay, clock).value()) {}
  ~OnSocket() { mux->close(); }
  OnSocket(const OnSocket&) = delete;
  OnSocket& operator=(const OnSocket&) = delete;

  varo::Runtime rt;
  RelayQueue relay{kRelayQueueSize};
  std::shared_ptr<Mux> mux;
};

TEST(Mux, DispatchPrecedence) {
  Relayless f;
  auto link = std::make_shared<MuxLink>(host_link_address(7));
  f.mux->add_link(link);
  ProbeQueue probes(kProbeQueueSize);
  const path::ProbeId id{9, 8, 7, 6};
  f.mux->attach_path(link, id, probes);
  const SocketAddress peer = sa("10.1.2.3:4000");
  f.mux->learn_address(*link, peer);

  // A probe with a registered id goes to the path task, never to QUIC.
  f.mux->dispatch(sa("10.9.9.9:1"), probe_for(id));
  auto got = probes.try_receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->from, sa("10.9.9.9:1"));
  EXPECT_FALSE(f.mux->try_receive().has_value());

  // Probe magic with an unknown id: dropped, even from the learned address.
  f.mux->dispatch(peer, probe_for({1, 1, 1, 1}));
  EXPECT_FALSE(probes.try_receive().has_value());
  EXPECT_FALSE(f.mux->try_receive().has_value());

  // 33 bytes without the magic from the learned address: QUIC, under the synthetic address.
  std::vector<uint8_t> plain(33, 0x40);
  f.mux->dispatch(peer, plain);
  auto q = f.mux->try_receive();
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->from, host_link_address(7));
  EXPECT_EQ(q->bytes, plain);

  // A STUN success response nobody waits for is consumed, not passed to QUIC.
  auto stunish = bytes({0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  f.mux->dispatch(peer, stunish);
  EXPECT_FALSE(f.mux->try_receive().has_value());

  // Anything from an address the link has not learned never reaches QUIC.
  f.mux->dispatch(sa("10.1.2.3:4001"), plain);
  EXPECT_FALSE(f.mux->try_receive().has_value());

  // After removal: probe id, addresses and route are all gone.
  f.mux->set_relay_peer(link, RelayPeer::peer({0, 0, 0, 5}));
  f.mux->remove_link(link);
  f.mux->dispatch(sa("10.9.9.9:1"), probe_for(id));
  f.mux->dispatch(peer, plain);
  f.mux->deliver_relayed(RelayPeer::peer({0, 0, 0, 5}), bytes({0, 1, 0x41}));
  EXPECT_FALSE(probes.try_receive().has_value());
  EXPECT_FALSE(f.mux->try_receive().has_value());
  EXPECT_TRUE(link->addresses().empty());
  EXPECT_FALSE(link->probe_id().has_value());
}

TEST(Mux, RelayRecordsAndRoutes) {
  Relayless f;
  auto a = std::make_shared<MuxLink>(host_link_address(1));
  auto b = std::make_shared<MuxLink>(host_link_address(2));
  f.mux->add_link(a);
  f.mux->add_link(b);
  f.mux->set_relay_peer(a, RelayPeer::peer({0x0a, 0x1b, 0x2c, 0x3d}));
  f.mux->set_relay_peer(b, RelayPeer::peer({0, 0, 0, 2}));

  f.mux->deliver_relayed(RelayPeer::peer({0x0a, 0x1b, 0x2c, 0x3d}),
                         bytes({0x00, 0x03, 0x61, 0x62, 0x63, 0x00, 0x00, 0x00, 0x02, 0x78, 0x79}));
  auto one = f.mux->try_receive();
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->from, host_link_address(1));
  EXPECT_EQ(one->bytes, bytes({0x61, 0x62, 0x63}));
  EXPECT_FALSE(f.mux->try_receive().has_value());  // stopped at the zero length

  f.mux->deliver_relayed(RelayPeer::peer({0, 0, 0, 2}), bytes({0x00, 0x01, 0x51, 0x00, 0x05, 0x61, 0x62}));
  auto two = f.mux->try_receive();
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->from, host_link_address(2));
  EXPECT_FALSE(f.mux->try_receive().has_value());  // the truncated record is dropped
  f.mux->deliver_relayed(RelayPeer::bare(), bytes({0x00, 0x01, 0x51}));  // nobody's route
  EXPECT_FALSE(f.mux->try_receive().has_value());

  // Moving a's route to b's number takes the route over; a's old number goes nowhere.
  f.mux->set_relay_peer(a, RelayPeer::peer({0, 0, 0, 2}));
  f.mux->deliver_relayed(RelayPeer::peer({0x0a, 0x1b, 0x2c, 0x3d}), bytes({0x00, 0x01, 0x51}));
  EXPECT_FALSE(f.mux->try_receive().has_value());
  f.mux->deliver_relayed(RelayPeer::peer({0, 0, 0, 2}), bytes({0x00, 0x01, 0x52}));
  EXPECT_EQ(f.mux->try_receive()->from, host_link_address(1));
  // b no longer owns the number, so clearing b's route must not remove a's.
  f.mux->set_relay_peer(b, std::nullopt);
  f.mux->deliver_relayed(RelayPeer::peer({0, 0, 0, 2}), bytes({0x00, 0x01, 0x53}));
  EXPECT_EQ(f.mux->try_receive()->from, host_link_address(1));
}

TEST(Mux, SocketlessSendsGoToTheRelay) {
  Relayless f;
  EXPECT_EQ(f.mux->local_address().to_string(), "[100::]:1");
  EXPECT_EQ(f.mux->debug_text(), "Mux { local: [100::]:1 }");
  EXPECT_EQ(client_link_address().to_string(), "[100::1]:1");
  EXPECT_EQ(host_link_address(0x0102030405060708).to_string(), "[100::102:304:506:708]:1");
  EXPECT_FALSE(f.mux->local_port().has_value());
  bool woken = false;
  f.mux->wake_when_writable([&] { woken = true; });
  EXPECT_TRUE(woken);

  auto link = std::make_shared<MuxLink>(client_link_address());
  f.mux->add_link(link);
  // No route yet: dropped, still a success for the transport.
  EXPECT_EQ(f.mux->try_send(client_link_address(), bytes({1, 2, 3})), SendStatus::Sent);
  EXPECT_EQ(f.relay.size(), 0u);
  f.mux->set_relay_peer(link, RelayPeer::bare());
  EXPECT_EQ(f.mux->try_send(client_link_address(), bytes({1, 2, 3, 4, 5}), 2), SendStatus::Sent);
  std::vector<std::vector<uint8_t>> segments;
  while (auto p = f.relay.try_receive()) {
    EXPECT_EQ(p->to, RelayPeer::bare());
    segments.push_back(p->bytes);
  }
  EXPECT_EQ(segments, (std::vector<std::vector<uint8_t>>{{1, 2}, {3, 4}, {5}}));
  // Unknown destination: success, nothing sent.
  EXPECT_EQ(f.mux->try_send(host_link_address(99), bytes({1})), SendStatus::Sent);
  EXPECT_EQ(f.relay.size(), 0u);
}

TEST(Mux, DirectSendAndRelayToo) {
  OnSocket f(1);
  LoopbackSocket peer;
  auto link = std::make_shared<MuxLink>(client_link_address());
  f.mux->add_link(link);
  f.mux->set_relay_peer(link, RelayPeer::bare());
  link->set_direct(*f.mux, peer.address());
  EXPECT_EQ(link->addresses(), std::vector<SocketAddress>{peer.address()});

  EXPECT_EQ(f.mux->try_send(client_link_address(), bytes({7, 7})), SendStatus::Sent);
  auto d = peer.receive(2000ms);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->second, bytes({7, 7}));
  EXPECT_EQ(d->first.port(), *f.mux->local_port());
  EXPECT_EQ(f.relay.size(), 0u);

  link->set_relay_too(true);
  EXPECT_EQ(f.mux->try_send(client_link_address(), bytes({8})), SendStatus::Sent);
  EXPECT_EQ(peer.receive(2000ms)->second, bytes({8}));
  auto copy = f.relay.try_receive();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->bytes, bytes({8}));
  EXPECT_TRUE(link->set_direct(*f.mux, std::nullopt));  // reports and clears relay_too
  EXPECT_FALSE(link->relay_too());

  // The peer's answer reaches QUIC through the receive loop and wakes the reader.
  std::atomic<bool> readable{false};
  f.mux->wake_when_readable([&] { readable = true; });
  peer.send_to(SocketAddress::v4({127, 0, 0, 1}, *f.mux->local_port()), bytes({9, 9, 9}));
  ASSERT_TRUE(varo::testkit::wait_until([&] { return readable.load(); }));
  auto in = f.mux->try_receive();
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->from, client_link_address());
  EXPECT_EQ(in->bytes, bytes({9, 9, 9}));
}

TEST(Mux, LearningEvictsTheOldestButNotTheChosen) {
  Relayless f;
  auto link = std::make_shared<MuxLink>(client_link_address());
  auto other = std::make_shared<MuxLink>(host_link_address(5));
  f.mux->add_link(link);
  f.mux->add_link(other);
  auto nth = [](int i) { return SocketAddress::v4({10, 0, 0, uint8_t(i)}, 1000); };
  for (int i = 0; i < 16; ++i) f.mux->learn_address(*link, nth(i));
  link->set_direct(*f.mux, nth(0));  // re-learning moves it to the end
  EXPECT_EQ(link->addresses().back(), nth(0));
  EXPECT_EQ(link->addresses().front(), nth(1));
  // Put the chosen address back at the front: everything else re-learned after it.
  for (int i = 1; i < 16; ++i) f.mux->learn_address(*link, nth(i));
  EXPECT_EQ(link->addresses().front(), nth(0));
  f.mux->learn_address(*other, nth(1));  // another link takes nth(1)'s mapping

  f.mux->learn_address(*link, nth(16));  // 17th: nth(0) is chosen, so nth(1) goes
  auto list = link->addresses();
  ASSERT_EQ(list.size(), 16u);
  EXPECT_EQ(list.front(), nth(0));
  EXPECT_EQ(std::count(list.begin(), list.end(), nth(1)), 0);
  EXPECT_EQ(list.back(), nth(16));
  // The other link's mapping of the evicted address was left alone.
  f.mux->dispatch(nth(1), bytes({1}));
  EXPECT_EQ(f.mux->try_receive()->from, host_link_address(5));
  f.mux->dispatch(nth(16), bytes({1}));
  EXPECT_EQ(f.mux->try_receive()->from, client_link_address());
}

// Path tasks learning addresses while the owner removes the link: whatever the interleaving,
// no address may stay mapped to the removed link (QUIC packets from it would reach a session
// that is gone, and the table would keep the link alive). Two learners on one link contend for
// its address lock, so a learner that has found the link in the Mux often waits there while
// the removal runs.
TEST(Mux, LearningRacingRemovalLeavesNoMappingBehind) {
  Relayless f;
  constexpr int kRounds = 1000;
  constexpr int kLearners = 2;
  std::barrier sync(kLearners + 1);
  std::shared_ptr<MuxLink> link;
  std::atomic<bool> stop{false};
  auto address = [](int learner, int i) { return SocketAddress::v4({10, 0, uint8_t(learner), uint8_t(i % 16)}, 2000); };
  std::vector<std::thread> learners;
  for (int l = 0; l < kLearners; ++l) {
    learners.emplace_back([&, l] {
      for (int round = 0; round < kRounds; ++round) {
        sync.arrive_and_wait();
        for (int i = 0; !stop.load(); ++i) f.mux->learn_address(*link, address(l, i));
        sync.arrive_and_wait();
      }
    });
  }
  int left_behind = 0;
  std::mt19937 rng(7);
  for (int round = 0; round < kRounds; ++round) {
    link = std::make_shared<MuxLink>(host_link_address(static_cast<uint64_t>(round) + 1));
    f.mux->add_link(link);
    stop = false;
    sync.arrive_and_wait();
    std::atomic<int> spin(static_cast<int>(rng() % 2000));  // lands the removal at another moment each round
    while (spin.fetch_sub(1) > 0) {
    }
    f.mux->remove_link(link);
    stop = true;
    sync.arrive_and_wait();
    for (int l = 0; l < kLearners; ++l) {
      for (int i = 0; i < 16; ++i) {
        f.mux->dispatch(address(l, i), bytes({1}));
        if (f.mux->try_receive()) ++left_behind;
      }
    }
  }
  for (auto& t : learners) t.join();
  EXPECT_EQ(left_behind, 0);
}

TEST(Mux, ReceiveQueueDropsWhenFull) {
  Relayless f;
  auto link = std::make_shared<MuxLink>(client_link_address());
  f.mux->add_link(link);
  f.mux->set_relay_peer(link, RelayPeer::bare());
  for (size_t i = 0; i < Mux::kReceiveQueue + 10; ++i) f.mux->deliver_relayed(RelayPeer::bare(), bytes({0, 1, 1}));
  size_t n = 0;
  while (f.mux->try_receive()) ++n;
  EXPECT_EQ(n, Mux::kReceiveQueue);
}

// ---- STUN ----

TEST(MuxStun, RealServerReportsTheSocketsOwnAddress) {
  std::string why;
  auto server = varo::testkit::TurnServer::start(&why);
  ASSERT_TRUE(server) << why;
  OnSocket f(2);
  auto mapped = run(f.rt, f.mux->stun_query(sa(server->address())));
  ASSERT_TRUE(mapped.has_value()) << server->log();
  EXPECT_EQ(*mapped, SocketAddress::v4({127, 0, 0, 1}, *f.mux->local_port()));
  // The mapped form of the server's address is the same server.
  auto again = run(f.rt, f.mux->stun_query(sa("[::ffff:127.0.0.1]:" + std::to_string(server->port()))));
  EXPECT_EQ(again, mapped);
}

TEST(MuxStun, IgnoresOtherSourcesAndOtherTransactions) {
  OnSocket f(2);
  LoopbackSocket server, impostor;
  auto query = varo::spawn(f.rt.executor(), f.mux->stun_query(server.address()));
  auto request = server.receive(3000ms);
  ASSERT_TRUE(request.has_value());
  ASSERT_EQ(request->second.size(), 20u);
  stun::TransactionId id;
  std::copy(request->second.begin() + 8, request->second.end(), id.begin());
  stun::TransactionId other = id;
  other[0] ^= 1;
  const SocketAddress mux_at = request->first;
  impostor.send_to(mux_at, test::binding_success(id, SocketAddress::v4({9, 9, 9, 9}, 9)));
  server.send_to(mux_at, test::binding_success(other, SocketAddress::v4({8, 8, 8, 8}, 8)));
  server.send_to(mux_at, test::binding_success(id, sa("[::ffff:1.2.3.4]:5")));
  ASSERT_TRUE(query.join_blocking_for(5000ms));
  auto result = query.take_result();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, sa("1.2.3.4:5"));  // unmapped to plain IPv4
}

TEST(MuxStun, UnansweredQuerySendsTwiceThenGivesUp) {
  varo::VirtualClock clock;
  OnSocket f(1, clock);
  LoopbackSocket server;
  const auto started = clock.now();
  auto query = varo::spawn(f.rt.executor(), f.mux->stun_query(server.address()));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  auto first = server.receive(2000ms);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(server.receive(50ms).has_value());
  clock.advance(1200ms);
  ASSERT_TRUE(varo::testkit::wait_until([&] { return clock.sleeper_count() == 1; }));
  auto second = server.receive(2000ms);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->second, second->second);  // same transaction id both times
  clock.advance(1200ms);
  ASSERT_TRUE(query.join_blocking_for(5000ms));
  auto result = query.take_result();
  ASSERT_TRUE(result.ok());
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(clock.now() - started, 2400ms);
  EXPECT_FALSE(server.receive(50ms).has_value());
}

TEST(MuxStun, UnreadableAnswerEndsTheQueryWithoutWaiting) {
  varo::VirtualClock clock;
  OnSocket f(1, clock);
  LoopbackSocket server;
  auto query = varo::spawn(f.rt.executor(), f.mux->stun_query(server.address()));
  auto request = server.receive(3000ms);
  ASSERT_TRUE(request.has_value());
  // A success response to the right id and from the right source, but without an address.
  std::vector<uint8_t> empty(request->second);
  empty[0] = 0x01;
  empty[1] = 0x01;
  server.send_to(request->first, empty);
  // The second attempt sends once more and ends at once: no time passes on the clock.
  ASSERT_TRUE(server.receive(3000ms).has_value());
  ASSERT_TRUE(query.join_blocking_for(5000ms));
  EXPECT_FALSE(query.take_result()->has_value());
}

TEST(MuxStun, NoSocketNoQuery) {
  Relayless f;
  EXPECT_FALSE(run(f.rt, f.mux->stun_query(sa("127.0.0.1:3478"))).has_value());
}

}  // namespace
}  // namespace varolink
