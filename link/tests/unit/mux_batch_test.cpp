// The multiplexer's batched paths between two real sockets on loopback: a run of packets sent
// with one call arrives whole and in order through the burst-reading receive loop, runs of one
// size that leave as one cut send arrive as the same datagrams, the relay still gets its
// copies, and a datagram too large for a receive slot is dropped alone.
#include <gtest/gtest.h>

#include <atomic>

#include "base/async.h"
#include "mux_fixture.h"
#include "testkit/testkit.h"
#include "link/net/addr.h"
#include "link/net/mux.h"
#include "link/identity/bytes.h"

namespace varolink {
namespace {

using namespace std::chrono_literals;
using test::LoopbackSocket;

struct End {
  varo::Runtime rt{1, "varopane-test"};
  RelayQueue relay{kRelayQueueSize};
  std::shared_ptr<Mux> mux = Mux::bind(rt.executor(), addr::bind_link_socket().value(), relay).value();
  ~End() { mux->close(); }
  SocketAddress address() const { return SocketAddress::v4({127, 0, 0, 1}, *mux->local_port()); }
};

// Waits until `want` packets arrived at `mux` (or a real-time safety net ran out).
std::vector<ReceivedPacket> receive(Mux& mux, size_t want) {
  std::vector<ReceivedPacket> got;
  while (got.size() < want) {
    std::atomic<bool> readable{false};
    mux.wake_when_readable([&] { readable = true; });
    if (!varo::testkit::wait_until([&] { return readable.load(); })) break;
    mux.try_receive_many(got, want - got.size());
  }
  // Whatever follows in the queue is unexpected.
  mux.try_receive_many(got, 16);
  return got;
}

Bytes numbered(size_t i) {
  Bytes b(1 + (i * 37) % 1200, static_cast<uint8_t>(i));
  b[0] = static_cast<uint8_t>(i >> 8);
  return b;
}

TEST(MuxBatch, RunArrivesWholeAndInOrder) {
  End a, b;
  auto to_b = std::make_shared<MuxLink>(host_link_address(3));
  auto to_a = std::make_shared<MuxLink>(client_link_address());
  a.mux->add_link(to_b);
  b.mux->add_link(to_a);
  to_b->set_direct(*a.mux, b.address());
  to_a->set_direct(*b.mux, a.address());

  // More than one system call's worth, of many sizes.
  constexpr size_t kPackets = 150;
  std::vector<Bytes> packets;
  for (size_t i = 0; i < kPackets; ++i) packets.push_back(numbered(i));
  std::vector<std::span<const uint8_t>> views(packets.begin(), packets.end());
  size_t sent = 0;
  ASSERT_EQ(a.mux->try_send_many(host_link_address(3), views, sent), SendStatus::Sent);
  EXPECT_EQ(sent, kPackets);

  auto got = receive(*b.mux, kPackets);
  ASSERT_EQ(got.size(), kPackets);
  for (size_t i = 0; i < kPackets; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].from, client_link_address());
    EXPECT_EQ(got[i].bytes, packets[i]);
  }
  EXPECT_EQ(a.relay.size(), 0u);

  // A destination no link has: counted as sent, nothing goes anywhere.
  ASSERT_EQ(a.mux->try_send_many(host_link_address(99), views, sent), SendStatus::Sent);
  EXPECT_EQ(sent, kPackets);
}

// Runs of packets of one size leave as one send the kernel cuts: the peer must still see every
// packet as its own datagram, with its own bytes, in order, whatever the run's shape.
TEST(MuxBatch, RunsOfOneSizeArriveAsTheirOwnDatagrams) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  };
  auto repeat = [](size_t n, size_t size) { return std::vector<size_t>(n, size); };
  auto join = [](std::vector<size_t> a, const std::vector<size_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"one size", repeat(20, 1200)},
      {"a shorter last one", join(repeat(10, 1200), {700})},
      {"more bytes than one send takes", repeat(60, 1100)},
      {"more packets than one send takes", repeat(70, 100)},
      {"sizes that break runs", {300, 1200, 1200, 900, 900, 900, 1200, 1, 1, 1200}},
  };
  End a;
  LoopbackSocket peer;
  auto link = std::make_shared<MuxLink>(client_link_address());
  a.mux->add_link(link);
  link->set_direct(*a.mux, peer.address());
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(cases[c].name);
    std::vector<Bytes> packets;
    for (size_t i = 0; i < cases[c].sizes.size(); ++i) {
      Bytes p(cases[c].sizes[i], static_cast<uint8_t>(i));
      p[0] = static_cast<uint8_t>(c);
      packets.push_back(std::move(p));
    }
    std::vector<std::span<const uint8_t>> views(packets.begin(), packets.end());
    size_t sent = 0;
    ASSERT_EQ(a.mux->try_send_many(client_link_address(), views, sent), SendStatus::Sent);
    EXPECT_EQ(sent, packets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
      auto got = peer.receive(2000ms);
      ASSERT_TRUE(got.has_value()) << "packet " << i;
      EXPECT_EQ(got->second, packets[i]) << "packet " << i;
    }
    EXPECT_FALSE(peer.receive(50ms).has_value());
  }
}

TEST(MuxBatch, RelayTooCopiesEveryPacketOfARun) {
  End a;
  LoopbackSocket peer;
  auto link = std::make_shared<MuxLink>(client_link_address());
  a.mux->add_link(link);
  a.mux->set_relay_peer(link, RelayPeer::bare());
  link->set_direct(*a.mux, peer.address());
  link->set_relay_too(true);
  std::vector<Bytes> packets = {Bytes{1}, Bytes{2, 2}, Bytes{3, 3, 3}};
  std::vector<std::span<const uint8_t>> views(packets.begin(), packets.end());
  size_t sent = 0;
  ASSERT_EQ(a.mux->try_send_many(client_link_address(), views, sent), SendStatus::Sent);
  EXPECT_EQ(sent, 3u);
  for (auto& p : packets) {
    auto direct = peer.receive(2000ms);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(direct->second, p);
    auto copy = a.relay.try_receive();
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->bytes, p);
  }
}

TEST(MuxBatch, OversizedDatagramIsDroppedAlone) {
  End a;
  LoopbackSocket peer;
  auto link = std::make_shared<MuxLink>(client_link_address());
  a.mux->add_link(link);
  link->set_direct(*a.mux, peer.address());
  peer.send_to(a.address(), Bytes(9000, 0xee));
  peer.send_to(a.address(), Bytes{4, 5, 6});
  auto got = receive(*a.mux, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, (Bytes{4, 5, 6}));
}

}  // namespace
}  // namespace varolink
