// A QUIC session between two multiplexers in two network namespaces joined by a veth pair,
// with an in-process stand-in for the service's relay between them: the session starts on the
// relay, the path tasks move it to the LAN path, back to the relay while the veth link is
// down, and to the LAN path again once it is up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/async.h"
#include "base/log.h"
#include "testkit/netns.h"
#include "testkit/testkit.h"
#include "link/identity/identity.h"
#include "link/quic/identity_tls.h"
#include "link/net/mux.h"
#include "link/path/path_task.h"
#include "link/quic/quic.h"
#include "link/net/relay.h"

namespace varolink {
namespace {

using namespace std::chrono_literals;

// The link socket made inside namespace `i`; a socket stays in the namespace it was made in.
varo::Result<int> socket_in(varo::testkit::NetNamespaces& ns, size_t i) {
  auto fd = ns.value_inside(i, [] { return addr::bind_link_socket(); });
  if (!fd) return varo::fail("could not enter the namespace " + ns.name(i) + ": " + ns.error());
  return std::move(*fd);
}

// The service's part: frames from the client reach the host with the client's peer number,
// frames from the host lose the number in front. Counts every relayed packet.
varo::awaitable<void> pump(RelayQueue from, std::shared_ptr<Mux> to, bool to_host, RelayPeer client_number,
                           std::shared_ptr<std::atomic<int>> relayed) {
  while (auto first = co_await from.receive()) {
    std::vector<RelayPacket> batch;
    batch.push_back(std::move(*first));
    while (auto more = from.try_receive()) batch.push_back(std::move(*more));
    *relayed += static_cast<int>(batch.size());
    for (const auto& frame : relay::pack_frames(batch)) {
      if (to_host) to->deliver_relayed(client_number, frame);
      else if (frame.size() >= 4) to->deliver_relayed(RelayPeer::bare(), ByteView(frame).subspan(4));
    }
  }
}

// One message there and back on a fresh stream: the session is alive.
varo::awaitable<bool> echo(std::shared_ptr<quic::Connection> client, std::shared_ptr<quic::Connection> host,
                           std::string text) {
  const Bytes out(text.begin(), text.end());
  auto id = co_await client->open_bidi();
  if (!id || !co_await client->write(*id, out, true)) co_return false;
  auto hid = co_await host->accept_bidi();
  Bytes got(out.size());
  if (!hid || !co_await host->read_exact(*hid, got)) co_return false;
  if (!co_await host->write(*hid, got, true)) co_return false;
  Bytes back(out.size());
  if (!co_await client->read_exact(*id, back)) co_return false;
  co_return back == out;
}

bool echo_within(varo::Runtime& rt, std::shared_ptr<quic::Connection> client, std::shared_ptr<quic::Connection> host,
                 const std::string& text) {
  auto r = rt.block_on(varo::race(echo(client, host, text), varo::real_clock().sleep_for(15s)));
  return r.index() == 0 && std::get<0>(r);
}

struct End {
  std::shared_ptr<Mux> mux;
  std::shared_ptr<MuxLink> link;
  RelayQueue relay_out{kRelayQueueSize};
  PathSetup setup;
  varo::Task<void> task;
};

TEST(PathNetns, SessionMovesBetweenRelayAndLanPath) {
  std::string why;
  if (!varo::testkit::NetNamespaces::available(&why)) GTEST_FAIL() << why;
  varo::testkit::NetNamespaces ns({"path-a", "path-b"});
  ASSERT_TRUE(ns.ok()) << ns.error();
  ASSERT_TRUE(ns.link(0, "pa0", 1, "pb0")) << ns.error();
  ASSERT_TRUE(ns.ip(0, "addr add 10.78.1.1/24 dev pa0")) << ns.error();
  ASSERT_TRUE(ns.ip(1, "addr add 10.78.1.2/24 dev pb0")) << ns.error();

  varo::log::Capture log;
  varo::Runtime rt(2, "varopane-link");
  const RelayPeer client_number = RelayPeer::peer({0x0a, 0x1b, 0x2c, 0x3d});
  auto relayed = std::make_shared<std::atomic<int>>(0);

  End host, client;
  auto host_fd = socket_in(ns, 0);
  auto client_fd = socket_in(ns, 1);
  ASSERT_TRUE(host_fd.ok() && client_fd.ok());
  host.mux = Mux::bind(rt.executor(), *host_fd, host.relay_out).value();
  client.mux = Mux::bind(rt.executor(), *client_fd, client.relay_out).value();
  host.link = std::make_shared<MuxLink>(host_link_address(1));
  client.link = std::make_shared<MuxLink>(client_link_address());
  host.mux->add_link(host.link);
  host.mux->set_relay_peer(host.link, client_number);
  client.mux->add_link(client.link);
  client.mux->set_relay_peer(client.link, RelayPeer::bare());
  auto to_host = varo::spawn(rt.executor(), pump(client.relay_out, host.mux, true, client_number, relayed));
  auto to_client = varo::spawn(rt.executor(), pump(host.relay_out, client.mux, false, client_number, relayed));

  // The QUIC handshake over the relay, as the two sides run it.
  Identity host_id = Identity::generate(), client_id = Identity::generate();
  auto host_config = identity::server_tls_config(host_id, client_id.device_id());
  auto client_config = identity::client_tls_config(client_id, host_id.device_id());
  ASSERT_TRUE(host_config.ok() && client_config.ok());
  auto host_ep = std::make_unique<quic::Endpoint>(rt.executor(), host.mux);
  auto client_ep = std::make_unique<quic::Endpoint>(rt.executor(), client.mux);
  host_ep->serve(*host_config);
  auto accepting = varo::spawn(rt.executor(), host_ep->accept());
  auto connected = rt.block_on(client_ep->connect(client_link_address(), *client_config));
  ASSERT_TRUE(connected.ok()) << connected.error().text();
  ASSERT_TRUE(accepting.join_blocking_for(15s));
  auto accepted = accepting.take_result();
  ASSERT_TRUE(accepted.ok() && accepted->ok());
  std::shared_ptr<quic::Connection> client_conn = *connected, host_conn = **accepted;
  EXPECT_TRUE(echo_within(rt, client_conn, host_conn, "over the relay"));
  EXPECT_GT(relayed->load(), 0);

  auto host_keys = rt.block_on(PathKeys::derive(*host_conn, true));
  auto client_keys = rt.block_on(PathKeys::derive(*client_conn, false));
  ASSERT_TRUE(host_keys && client_keys);
  const auto host_at = SocketAddress::v4({10, 78, 1, 1}, *host.mux->local_port());
  const auto client_at = SocketAddress::v4({10, 78, 1, 2}, *client.mux->local_port());
  for (auto* e : {&host, &client}) {
    e->setup.mux = e->mux;
    e->setup.link = e->link;
  }
  host.setup.keys = *host_keys;
  client.setup.keys = *client_keys;
  host.setup.local_candidates.set({host_at});
  client.setup.local_candidates.set({client_at});
  // Each side's Signals reach the other's incoming queue, as the service would carry them.
  auto host_in = host.setup.incoming, client_in = client.setup.incoming;
  host.setup.send_signal = [client_in](wire::Signal s) mutable { (void)client_in.try_send(std::move(s)); };
  client.setup.send_signal = [host_in](wire::Signal s) mutable { (void)host_in.try_send(std::move(s)); };
  EXPECT_EQ(host.setup.path.get(), PathKind::Relay);

  const auto started = std::chrono::steady_clock::now();
  host.task = varo::spawn(rt.executor(), path::run_path_task(host.setup));
  client.task = varo::spawn(rt.executor(), path::run_path_task(client.setup));
  auto both = [&](PathKind k) { return host.setup.path.get() == k && client.setup.path.get() == k; };
  ASSERT_TRUE(varo::testkit::wait_until([&] { return both(PathKind::DirectLocal); }, 5000ms));
  std::printf("direct after %lld ms\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                std::chrono::steady_clock::now() - started)
                                                                .count()));
  EXPECT_EQ(host.link->direct(), client_at);
  EXPECT_EQ(client.link->direct(), host_at);
  EXPECT_TRUE(log.contains("direct path to " + client_at.to_string() + " (DirectLocal), probe round trip "));
  EXPECT_TRUE(log.contains("direct path to " + host_at.to_string() + " (DirectLocal), probe round trip "));

  // On the LAN path nothing of the session goes through the relay any more.
  const int relayed_before = relayed->load();
  EXPECT_TRUE(echo_within(rt, client_conn, host_conn, "over the LAN"));
  EXPECT_EQ(relayed->load(), relayed_before);

  // The veth link goes down: first relay copies, then the relay alone; the session lives on.
  ASSERT_TRUE(ns.ip(0, "link set pa0 down")) << ns.error();
  EXPECT_TRUE(varo::testkit::wait_until(
      [&] { return log.has("direct path to " + client_at.to_string() + " missed its heartbeats: relay too"); }, 5000ms));
  ASSERT_TRUE(varo::testkit::wait_until([&] { return both(PathKind::Relay); }, 10000ms));
  EXPECT_TRUE(log.has("direct path to " + client_at.to_string() + " went silent: back to the relay"));
  EXPECT_TRUE(log.has("direct path to " + host_at.to_string() + " went silent: back to the relay"));
  EXPECT_FALSE(host.link->direct().has_value());
  const int relayed_down = relayed->load();
  EXPECT_TRUE(echo_within(rt, client_conn, host_conn, "over the relay again"));
  EXPECT_GT(relayed->load(), relayed_down);

  // Up again, within the probing window that the fall back opened: back on the LAN path.
  ASSERT_TRUE(ns.ip(0, "link set pa0 up")) << ns.error();
  ASSERT_TRUE(varo::testkit::wait_until([&] { return both(PathKind::DirectLocal); }, 10000ms));
  EXPECT_TRUE(echo_within(rt, client_conn, host_conn, "over the LAN again"));
  EXPECT_FALSE(client_conn->close_cause().has_value());
  EXPECT_FALSE(host_conn->close_cause().has_value());

  host.setup.stop.set(true);
  client.setup.stop.set(true);
  EXPECT_TRUE(host.task.join_blocking_for(5s));
  EXPECT_TRUE(client.task.join_blocking_for(5s));
  client_conn.reset();
  host_conn.reset();
  // Connections hold their endpoint until their closing period is over.
  rt.block_on(client_ep->shut_down());
  rt.block_on(host_ep->shut_down());
  client_ep.reset();
  host_ep.reset();
  host.relay_out.close();
  client.relay_out.close();
  EXPECT_TRUE(to_host.join_blocking_for(5s));
  EXPECT_TRUE(to_client.join_blocking_for(5s));
  host.mux->close();
  client.mux->close();
}

}  // namespace
}  // namespace varolink
