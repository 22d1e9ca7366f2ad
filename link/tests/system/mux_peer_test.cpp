// Two multiplexers talking: across two processes over loopback UDP, where probe-shaped,
// STUN-shaped and QUIC-shaped packets must each reach their own handler, and two socket-less
// multiplexers joined by an in-process relay that packs and unpacks relay frames.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/async.h"
#include "mux_fixture.h"
#include "testkit/testkit.h"
#include "link/net/mux.h"
#include "link/net/relay.h"

namespace varolink {
namespace {

using namespace std::chrono_literals;

constexpr path::ProbeId kParentProbeId{0x11, 0x11, 0x11, 0x11};
constexpr path::ProbeId kChildProbeId{0x22, 0x22, 0x22, 0x22};

// One side of the exchange: sends one packet of every kind to the peer, and reports what
// reached which handler. Anything that reaches the wrong one is a failure.
class Side {
 public:
  Side(path::ProbeId mine, path::ProbeId theirs) : mine_(mine), theirs_(theirs) {
    auto fd = addr::bind_link_socket();
    EXPECT_TRUE(fd.ok());
    mux_ = Mux::bind(rt_.executor(), *fd, RelayQueue(kRelayQueueSize)).value();
    mux_->add_link(link_);
    mux_->attach_path(link_, mine_, probes_);
  }
  ~Side() { mux_->close(); }

  uint16_t port() const { return *mux_->local_port(); }

  // As if a probe answer from the peer had been verified: QUIC packets from it now count.
  void peer_at(uint16_t port) {
    peer_ = SocketAddress::v4({127, 0, 0, 1}, port);
    link_->set_direct(*mux_, peer_);
  }

  void send_all(bool bye) {
    path::ProbePacket probe{};
    std::copy(path::kProbeMagic.begin(), path::kProbeMagic.end(), probe.begin());
    std::copy(theirs_.begin(), theirs_.end(), probe.begin() + 4);
    probe[8] = 1;
    mux_->send_raw(peer_, probe);
    path::ProbePacket stray = probe;  // the magic, but nobody's probe id
    stray[4] = 0x99;
    mux_->send_raw(peer_, stray);
    auto stun_like = test::binding_success(stun::new_transaction_id(), SocketAddress::v4({1, 2, 3, 4}, 5));
    mux_->send_raw(peer_, stun_like);
    std::vector<uint8_t> plain33(33, 0x51);  // probe-sized, no magic: QUIC's
    mux_->send_raw(peer_, plain33);
    EXPECT_EQ(mux_->try_send(client_link_address(), as_bytes("quic packet")), SendStatus::Sent);
    if (bye) {
      EXPECT_EQ(mux_->try_send(client_link_address(), as_bytes("bye")), SendStatus::Sent);
    }
  }

  void take() {
    while (auto p = probes_.try_receive()) {
      if (p->from == peer_ && std::equal(mine_.begin(), mine_.end(), p->bytes.begin() + 4)) got_probe_ = true;
      else wrong_ = "probe queue got " + p->from.to_string();
    }
    while (auto q = mux_->try_receive()) {
      std::string text(q->bytes.begin(), q->bytes.end());
      if (q->from != client_link_address()) wrong_ = "QUIC packet from " + q->from.to_string();
      else if (text == "quic packet") got_quic_ = true;
      else if (text == "bye") got_bye_ = true;
      else if (q->bytes == std::vector<uint8_t>(33, 0x51)) got_plain33_ = true;
      else wrong_ = "QUIC got a packet of " + std::to_string(q->bytes.size()) + " bytes";
    }
  }

  bool complete() const { return got_probe_ && got_quic_ && got_plain33_; }
  bool got_bye() const { return got_bye_; }
  const std::string& wrong() const { return wrong_; }

 private:
  varo::Runtime rt_{1, "varopane-test"};
  path::ProbeId mine_, theirs_;
  std::shared_ptr<Mux> mux_;
  std::shared_ptr<MuxLink> link_ = std::make_shared<MuxLink>(client_link_address());
  ProbeQueue probes_{kProbeQueueSize};
  SocketAddress peer_;
  bool got_probe_ = false, got_quic_ = false, got_plain33_ = false, got_bye_ = false;
  std::string wrong_;
};

// The second process: started by the test below with the parent's port in the environment.
TEST(MuxPeerChild, Run) {
  const char* parent = std::getenv("VARO_MUX_PEER_PORT");
  if (!parent) GTEST_SKIP() << "runs only as the peer process of MuxPeer.EachKindReachesItsHandler";
  Side side(kChildProbeId, kParentProbeId);
  side.peer_at(static_cast<uint16_t>(std::atoi(parent)));
  std::printf("port %u\n", side.port());
  std::fflush(stdout);
  auto end = std::chrono::steady_clock::now() + 15s;
  while (!(side.complete() && side.got_bye()) && side.wrong().empty() && std::chrono::steady_clock::now() < end) {
    side.send_all(false);
    std::this_thread::sleep_for(20ms);
    side.take();
  }
  EXPECT_EQ(side.wrong(), "");
  EXPECT_TRUE(side.complete());
  EXPECT_TRUE(side.got_bye());
}

TEST(MuxPeer, EachKindReachesItsHandlerAcrossProcesses) {
  Side side(kParentProbeId, kChildProbeId);
  varo::testkit::TempDir dir;
  varo::testkit::Child child({std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=MuxPeerChild.Run"},
                             dir / "child.log", {"VARO_MUX_PEER_PORT=" + std::to_string(side.port())});
  std::string log;
  ASSERT_TRUE(varo::testkit::wait_until([&] {
    log = varo::testkit::read_file(dir / "child.log");
    return log.find("port ") != std::string::npos || !child.running();
  }));
  auto at = log.find("port ");
  ASSERT_NE(at, std::string::npos) << log;
  side.peer_at(static_cast<uint16_t>(std::stoi(log.substr(at + 5))));

  auto end = std::chrono::steady_clock::now() + 15s;
  while (child.running() && side.wrong().empty() && std::chrono::steady_clock::now() < end) {
    side.send_all(side.complete());  // once everything arrived, tell the child it may stop
    std::this_thread::sleep_for(20ms);
    side.take();
  }
  auto status = child.wait(5000ms);
  log = varo::testkit::read_file(dir / "child.log");
  EXPECT_EQ(side.wrong(), "");
  EXPECT_TRUE(side.complete());
  ASSERT_TRUE(status.has_value()) << log;
  EXPECT_EQ(*status, 0) << log;
  EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
}

// The service in the middle, as the host and the client use it: the client's frames carry no
// prefix and reach the host with the client's peer number in front; the host's frames carry
// the destination's number, which the service takes off.
TEST(MuxPeer, SocketlessMuxesJoinedByARelay) {
  varo::Runtime rt(1, "varopane-test");
  RelayQueue client_out(kRelayQueueSize), host_out(kRelayQueueSize);
  auto client = Mux::bind(rt.executor(), std::nullopt, client_out).value();
  auto host = Mux::bind(rt.executor(), std::nullopt, host_out).value();
  const std::array<uint8_t, 4> number{0x0a, 0x1b, 0x2c, 0x3d};
  auto client_link = std::make_shared<MuxLink>(client_link_address());
  client->add_link(client_link);
  client->set_relay_peer(client_link, RelayPeer::bare());
  auto host_link = std::make_shared<MuxLink>(host_link_address(42));
  host->add_link(host_link);
  host->set_relay_peer(host_link, RelayPeer::peer(number));

  auto pump = [&] {
    std::vector<RelayPacket> batch;
    while (auto p = client_out.try_receive()) batch.push_back(std::move(*p));
    for (const auto& frame : relay::pack_frames(batch)) {
      Bytes to_host(number.begin(), number.end());
      to_host.insert(to_host.end(), frame.begin(), frame.end());
      auto split = relay::split_peer(to_host);
      ASSERT_TRUE(split.has_value());
      host->deliver_relayed(RelayPeer::peer(split->first), split->second);
    }
    batch.clear();
    while (auto p = host_out.try_receive()) batch.push_back(std::move(*p));
    for (const auto& frame : relay::pack_frames(batch)) {
      ASSERT_GE(frame.size(), 4u);
      EXPECT_TRUE(std::equal(number.begin(), number.end(), frame.begin()));
      client->deliver_relayed(RelayPeer::bare(), ByteView(frame).subspan(4));
    }
  };

  // Many packets, more than one frame's worth, keep their order.
  for (int i = 0; i < 60; ++i) {
    std::vector<uint8_t> packet(1200, static_cast<uint8_t>(i));
    ASSERT_EQ(client->try_send(client_link_address(), packet), SendStatus::Sent);
  }
  ASSERT_EQ(host->try_send(host_link_address(42), as_bytes("hello client")), SendStatus::Sent);
  pump();
  for (int i = 0; i < 60; ++i) {
    auto p = host->try_receive();
    ASSERT_TRUE(p.has_value()) << i;
    EXPECT_EQ(p->from, host_link_address(42));
    EXPECT_EQ(p->bytes, std::vector<uint8_t>(1200, static_cast<uint8_t>(i)));
  }
  EXPECT_FALSE(host->try_receive().has_value());
  auto back = client->try_receive();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->from, client_link_address());
  EXPECT_EQ(std::string(back->bytes.begin(), back->bytes.end()), "hello client");

  // Once the host drops the link, relayed packets for its peer number go nowhere.
  host->remove_link(host_link);
  ASSERT_EQ(client->try_send(client_link_address(), as_bytes("late")), SendStatus::Sent);
  pump();
  EXPECT_FALSE(host->try_receive().has_value());
}

}  // namespace
}  // namespace varolink
