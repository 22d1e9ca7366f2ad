// However a connection ends, the reads, writes and datagram receives that wait on it return,
// and the connection with its endpoint is freed once its owners let go: nothing that waited
// keeps it alive. The client's endpoint runs on a runtime of its own, the server's on another,
// and the waiters on a third (or on the client's, where that runtime is the one that goes).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "base/async.h"
#include "base/clock.h"
#include "testkit/link_pair.h"
#include "testkit/loopback_udp_io.h"
#include "testkit/testkit.h"
#include "link/identity/identity.h"
#include "link/quic/identity_tls.h"
#include "link/quic/quic.h"

namespace varolink {
namespace {

using namespace std::chrono_literals;
using quic::Connection;
using quic::Endpoint;
using testing::LoopbackUdpIo;
using testing::run_for;

// A reader on a stream nobody writes, a writer on a stream the peer never reads (so it waits
// for room once the send window is full), and a datagram receiver: each says how it ended.
varo::awaitable<std::string> read_silent(std::shared_ptr<Connection> conn) {
  auto id = co_await conn->open_bidi();
  if (!id) co_return "no stream: " + id.error().text();
  auto chunk = co_await conn->read_chunk(*id);
  co_return chunk ? "read something" : chunk.error().text();
}

varo::awaitable<std::string> write_unread(std::shared_ptr<Connection> conn) {
  auto id = co_await conn->open_uni();
  if (!id) co_return "no stream: " + id.error().text();
  const Bytes piece(64 * 1024, 3);
  for (int i = 0; i < 1024; ++i) {
    auto written = co_await conn->write(*id, piece);
    if (!written) co_return written.error().text();
  }
  co_return "all written";
}

varo::awaitable<std::string> receive_none(std::shared_ptr<Connection> conn) {
  auto d = co_await conn->recv_datagram();
  co_return d ? "received something" : d.error().text();
}

enum class Ending { LocalClose, PeerClose, IdleTimeout, EndpointDropped, RuntimeDropped };

struct EndCase {
  Ending how;
  const char* name;
  std::string waiters_see;  // the error each waiter returns; empty: they are aborted
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class QuicConnectionEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(QuicConnectionEnd, WaitersReturnAndTheConnectionIsFreed) {
  const EndCase& c = GetParam();
  auto server_rt = std::make_unique<varo::Runtime>(2, "quic-server");
  auto client_rt = std::make_unique<varo::Runtime>(2, "quic-client");
  varo::Runtime app{2, "quic-app"};
  auto server_io = std::make_shared<LoopbackUdpIo>();
  auto client_io = std::make_shared<LoopbackUdpIo>();
  std::weak_ptr<LoopbackUdpIo> client_io_alive = client_io;

  auto host = Identity::generate();
  auto device = Identity::generate();
  auto server_config = identity::server_tls_config(host, device.device_id());
  auto client_config = identity::client_tls_config(device, host.device_id());
  ASSERT_TRUE(server_config && client_config);
  // Short enough for the idle case to end within the test; the keep-alive holds the others.
  (*client_config)->transport.idle_timeout = 5s;
  (*client_config)->transport.keep_alive = 200ms;
  (*client_config)->transport.send_window = 256 * 1024;
  (*server_config)->transport.peer_uni_streams = 4;
  server_io->start(server_rt->executor(), client_io->port(), LoopbackUdpIo::client_synthetic());
  client_io->start(client_rt->executor(), server_io->port(), LoopbackUdpIo::host_synthetic());
  auto server = std::make_unique<Endpoint>(server_rt->executor(), server_io);
  auto client = std::make_unique<Endpoint>(client_rt->executor(), client_io);
  server->serve(*server_config);
  auto connected = run_for(*client_rt, client->connect(LoopbackUdpIo::host_synthetic(), *client_config), 30s);
  auto accepted = run_for(*server_rt, server->accept(), 30s);
  ASSERT_TRUE(connected && *connected && accepted && *accepted);
  std::shared_ptr<Connection> client_conn = std::move(**connected);
  std::shared_ptr<Connection> server_conn = std::move(**accepted);
  connected.reset();
  accepted.reset();

  // Where the runtime goes, its own coroutines wait on it (as a session's readers do).
  varo::Runtime& waiters_rt = c.how == Ending::RuntimeDropped ? *client_rt : app;
  auto reader = varo::spawn(waiters_rt.executor(), read_silent(client_conn));
  auto writer = varo::spawn(waiters_rt.executor(), write_unread(client_conn));
  auto receiver = varo::spawn(waiters_rt.executor(), receive_none(client_conn));
  // All three are parked: the writer has filled the window, the others have nothing to take.
  EXPECT_FALSE(app.block_on(writer.join_for(500ms)));
  EXPECT_FALSE(app.block_on(reader.join_for(10ms)));
  EXPECT_FALSE(app.block_on(receiver.join_for(10ms)));

  switch (c.how) {
    case Ending::LocalClose:
      client_conn->close(5, "bye");
      break;
    case Ending::PeerClose:
      server_conn->close(6, "gone");
      break;
    case Ending::IdleTimeout:
      server_rt->stop();  // the server falls silent
      break;
    case Ending::EndpointDropped:
      client.reset();
      break;
    case Ending::RuntimeDropped:
      break;
  }
  // The test's own references go; only the waiters (and the endpoint) still hold the connection.
  client_conn.reset();
  if (c.how == Ending::RuntimeDropped) {
    client_rt->stop();
    client.reset();
    client_io->close();
    client_io.reset();
    client_rt.reset();
  }

  for (auto* task : {&reader, &writer, &receiver}) {
    ASSERT_TRUE(app.block_on(task->join_for(30s))) << "a waiter outlived the connection's end";
    auto r = task->take_result();
    if (c.waiters_see.empty()) {
      EXPECT_FALSE(r) << "a waiter on the dropped runtime went on";
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.waiters_see);
    }
  }

  client.reset();
  client_io.reset();
  EXPECT_TRUE(varo::testkit::wait_until([&] { return client_io_alive.expired(); }, 30s))
      << "the client's connection or endpoint was never freed";

  server_conn.reset();
  server.reset();
  server_rt->stop();
  server_io->close();
}

INSTANTIATE_TEST_SUITE_P(
    EachWay, QuicConnectionEnd,
    ::testing::Values(EndCase{Ending::LocalClose, "LocalClose", "closed with code 5 (bye)"},
                      EndCase{Ending::PeerClose, "PeerClose", "closed by the peer with code 6 (gone)"},
                      EndCase{Ending::IdleTimeout, "IdleTimeout", "timed out"},
                      EndCase{Ending::EndpointDropped, "EndpointDropped", "closed with code 0 (closed)"},
                      EndCase{Ending::RuntimeDropped, "RuntimeDropped", ""}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varolink
