// QUIC on loopback: who may connect (the server in a forked child that reports what it saw
// through a pipe), what one connection carries (both ends in this process), how it ends.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "base/clock.h"
#include "testkit/fork.h"
#include "testkit/link_pair.h"
#include "testkit/loopback_udp_io.h"
#include "testkit/quic_ends.h"
#include "link/identity/digest.h"
#include "link/identity/hex.h"
#include "link/identity/identity.h"
#include "link/quic/identity_tls.h"
#include "link/path/path_keys.h"
#include "link/quic/quic.h"

namespace varolink {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quic::CloseCause;
using quic::Connection;
using quic::Endpoint;
using quic::Task;
using testing::Devices;
using testing::LoopbackUdpIo;
using testing::QuicPair;
using testing::drain;
using testing::run_stepping;
template <class T>
std::optional<T> run(asio::io_context& io, Task<T> task, std::chrono::milliseconds limit = 10s) {
  return testing::run_on(io, std::move(task), limit);
}

Task<int> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return 0;
}

using ForkedPeer = varo::testkit::Forked;
using varo::testkit::say;

std::string keys_text(const PathKeys& k) {
  return fmt::format("{} {} {} {} {} {} {}", k.role, k.peer_role, hex::to_hex(k.to_peer.probe_key),
                     hex::to_hex(k.to_peer.probe_id), hex::to_hex(k.from_peer.probe_key),
                     hex::to_hex(k.from_peer.probe_id), hex::to_hex(k.cands_key));
}

// The bytes of the bulk stream: the same on both sides without sending them twice.
Bytes bulk_bytes(size_t size) {
  Bytes out(size);
  std::mt19937_64 gen(42);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

std::string digest_hex(ByteView data) { return hex::to_hex(crypto::labelled_hash("test", {data})); }

Task<varo::Status> write_message(Connection& c, quic::StreamId id, ByteView msg) {
  const auto len = varo::to_be(static_cast<std::uint32_t>(msg.size()));
  ByteView pieces[2] = {ByteView(len), msg};
  co_return co_await c.write(id, std::span<const ByteView>(pieces));
}

Task<varo::Result<Bytes>> read_message(Connection& c, quic::StreamId id) {
  std::array<std::uint8_t, 4> len{};
  auto st = co_await c.read_exact(id, len);
  if (!st) co_return st.error();
  Bytes msg(varo::from_be<std::uint32_t>(len));
  st = co_await c.read_exact(id, msg);
  if (!st) co_return st.error();
  co_return msg;
}

std::shared_ptr<TlsConfig> must(LinkResult<std::shared_ptr<TlsConfig>> r) {
  if (!r) {
    ADD_FAILURE() << r.error().text();
    std::abort();
  }
  return *r;
}

// The server side of the handshake table: accepts one connection and reports "ok <peer id>",
// or "fail <cause>" when the handshake fails, then waits for the client to close.
void serve_once(int report, LoopbackUdpIo& io, std::shared_ptr<TlsConfig> config) {
  asio::io_context ctx;
  auto shared_io = std::shared_ptr<LoopbackUdpIo>(&io, [](LoopbackUdpIo*) {});
  io.start(ctx.get_executor(), std::nullopt, LoopbackUdpIo::client_synthetic());
  std::optional<Endpoint> endpoint;
  endpoint.emplace(ctx.get_executor(), shared_io);
  endpoint->serve(config);
  bool reported = false;
  endpoint->on_handshake_failure([&](const SocketAddress&, const CloseCause& cause) {
    if (!reported) say(report, "fail " + cause.text());
    reported = true;
    ctx.stop();
  });
  run<int>(ctx, [&]() -> Task<int> {
    auto c = co_await endpoint->accept();
    if (!c) co_return 1;
    auto id = identity::peer_device_id(**c);
    say(report, "ok " + (id ? id->hex() : std::string("none")));
    reported = true;
    co_await (*c)->closed();
    co_return 0;
  }(), 8s);
  drain(ctx, endpoint, io);
}

// A client endpoint in this process, on `clock`, and a server in a forked child that accepts
// one connection with `server_config` and reports it (serve_once).
struct ClientOfAForkedServer {
  explicit ClientOfAForkedServer(std::shared_ptr<TlsConfig> server_config, varo::Clock& clock = varo::real_clock())
      : server([&](int report) {
          client_io->abandon();
          serve_once(report, *server_io, server_config);
        }) {
    server_io->abandon();
    client_io->start(ctx.get_executor(), server_io->port(), LoopbackUdpIo::host_synthetic());
    endpoint.emplace(ctx.get_executor(), client_io, clock);
  }
  auto connect(std::shared_ptr<TlsConfig> config) {
    return endpoint->connect(LoopbackUdpIo::host_synthetic(), std::move(config));
  }

  std::shared_ptr<LoopbackUdpIo> server_io = std::make_shared<LoopbackUdpIo>();
  std::shared_ptr<LoopbackUdpIo> client_io = std::make_shared<LoopbackUdpIo>();
  ForkedPeer server;
  asio::io_context ctx;
  std::optional<Endpoint> endpoint;
};

TEST(Quic, HandshakeAcceptsOnlyTheExpectedDevice) {
  Devices d;
  const Identity stranger = Identity::generate();
  struct Case {
    const char* name;
    std::optional<DeviceId> server_expects;  // the client the host accepts
    DeviceId client_expects;                 // the host the client trusts
    identity::TlsOptions client_options;
    bool connects;
    std::string client_sees;  // part of the client's close cause
    std::string server_sees;  // part of the server's report
  };
  identity::TlsOptions other_alpn;
  other_alpn.alpn = {"other/9"};
  identity::TlsOptions tls12;
  tls12.priority = "NORMAL:-VERS-ALL:+VERS-TLS1.2";
  std::vector<Case> cases = {
      {"right ids", d.client.device_id(), d.host.device_id(), {}, true, "", "ok " + d.client.device_id().hex()},
      {"client expects another host", d.client.device_id(), stranger.device_id(), {}, false,
       "unexpected device id", "fail closed by the peer with transport error 0x12a"},
      {"host expects another client", stranger.device_id(), d.host.device_id(), {}, false,
       "transport error 0x12a", "fail unexpected device id"},
      {"host expects nobody", std::nullopt, d.host.device_id(), {}, false, "transport error 0x12a",
       "fail unexpected device id"},
      {"another ALPN", d.client.device_id(), d.host.device_id(), other_alpn, false, "transport error 0x178",
       "fail TLS alert 120"},
      {"TLS 1.2 only", d.client.device_id(), d.host.device_id(), tls12, false, "", "fail"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client_config =
        must(identity::tls_config(d.client, TlsConfig::Role::Client, c.client_expects, c.client_options));
    client_config->transport.idle_timeout = 3s;
    ClientOfAForkedServer ends(must(identity::server_tls_config(d.host, c.server_expects)));
    auto result = run(ends.ctx, ends.connect(client_config));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->ok(), c.connects) << (result->ok() ? "" : result->error().text());
    if (result->ok()) {
      auto host = identity::peer_device_id(***result);
      ASSERT_TRUE(host.has_value());
      EXPECT_EQ(*host, d.host.device_id());
      EXPECT_EQ((**result)->alpn(), "varopane/1");
    } else {
      EXPECT_NE(result->error().text().find(c.client_sees), std::string::npos) << result->error().text();
    }
    auto seen = ends.server.line();
    EXPECT_EQ(seen.rfind(c.server_sees, 0), 0u) << seen;
    if (result->ok()) (**result)->close(0, "done");
    result.reset();
    drain(ends.ctx, ends.endpoint, *ends.client_io);
  }
}

// Both ends of one connection in this process, connected with the devices' own configurations.
struct QuicConnection : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(pair.connect()) << "no connection"; }
  Devices d;
  QuicPair pair{must(identity::server_tls_config(d.host, d.client.device_id())),
                must(identity::client_tls_config(d.client, d.host.device_id()))};
  Connection& client() { return *pair.client_conn; }
  Connection& server() { return *pair.server_conn; }
};

TEST_F(QuicConnection, BothEndsDeriveMirroredPathKeys) {
  auto host = pair.run(PathKeys::derive(server(), true));
  auto mine = pair.run(PathKeys::derive(client(), false));
  ASSERT_TRUE(host && *host && mine && *mine);
  const PathKeys& k = **mine;
  EXPECT_EQ(k.role, 0);
  EXPECT_EQ(k.peer_role, 1);
  EXPECT_EQ(keys_text(**host), keys_text(PathKeys{1, 0, k.from_peer, k.to_peer, k.cands_key}));
  EXPECT_NE(k.to_peer.probe_key, k.from_peer.probe_key);
}

// Too large datagrams are refused at the sender and never arrive; 1100 bytes go both ways.
TEST_F(QuicConnection, DatagramsOverTheLimitAreRefusedAndTheRestCrossBothWays) {
  EXPECT_GE(client().max_datagram_size(), 1100u);
  EXPECT_FALSE(client().send_datagram(Bytes(1200, 1)));
  EXPECT_FALSE(client().send_datagram(Bytes(4000, 2)));
  // The first datagrams may beat the peer's readiness for them: send until one arrives.
  auto cross = [](Connection& from, Connection& to, Bytes bytes) -> Task<varo::Result<Bytes>> {
    using namespace boost::asio::experimental::awaitable_operators;
    for (int i = 0; i < 50; ++i) {
      from.send_datagram(bytes);
      asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
      auto r = co_await (to.recv_datagram() || t.async_wait(asio::use_awaitable));
      if (r.index() == 0) co_return std::get<0>(std::move(r));
    }
    co_return varo::fail("nothing arrived");
  };
  auto there = pair.run(cross(client(), server(), Bytes(1100, 3)));
  ASSERT_TRUE(there && *there) << (there ? there->error().text() : "timed out");
  EXPECT_EQ(**there, Bytes(1100, 3));
  auto back = pair.run(cross(server(), client(), Bytes(1100, 4)));
  ASSERT_TRUE(back && *back) << (back ? back->error().text() : "timed out");
  EXPECT_EQ(**back, Bytes(1100, 4));
}

// Length-prefixed messages of 12 bytes, none, 70,000 bytes and 1 MiB on the client's
// bidirectional stream, each answered with its length.
TEST_F(QuicConnection, MessagesOfEverySizeCrossABidirectionalStream) {
  auto answer = [](std::shared_ptr<Connection> server) -> Task<int> {
    auto stream = co_await server->accept_bidi();
    if (!stream) co_return 1;
    for (;;) {
      auto m = co_await read_message(*server, *stream);
      if (!m) co_return 0;
      auto text = std::to_string(m->size());
      auto written = co_await write_message(*server, *stream, as_bytes(text));
      if (!written) co_return 2;
    }
  };
  asio::co_spawn(pair.ctx, answer(pair.server_conn), asio::detached);
  auto answers = pair.run([&]() -> Task<varo::Result<std::vector<std::string>>> {
    auto stream = co_await client().open_bidi();
    if (!stream) co_return stream.error();
    std::vector<std::string> out;
    for (size_t size : {12u, 0u, 70000u, 1048576u}) {
      Bytes message(size, 7);
      auto st = co_await write_message(client(), *stream, message);
      if (!st) co_return st.error();
      auto m = co_await read_message(client(), *stream);
      if (!m) co_return m.error();
      out.emplace_back(m->begin(), m->end());
    }
    co_return out;
  }(), 60s);
  ASSERT_TRUE(answers && *answers) << (answers ? answers->error().text() : "timed out");
  EXPECT_EQ(**answers, (std::vector<std::string>{"12", "0", "70000", "1048576"}));
}

// 32 MiB on a unidirectional stream from the server arrive whole, and the sender learns that
// the peer acknowledged all of it.
TEST_F(QuicConnection, ABulkStreamArrivesWholeAndIsAcknowledged) {
  constexpr size_t kBulk = 32 << 20;
  auto end = std::make_shared<std::optional<quic::StreamEnd>>();
  auto send = [end](std::shared_ptr<Connection> server) -> Task<int> {
    auto bulk = co_await server->open_uni();
    if (!bulk) co_return 1;
    Bytes data = bulk_bytes(kBulk);
    auto written = co_await server->write(*bulk, data, true);
    if (!written) co_return 2;
    *end = co_await server->done(*bulk);
    co_return 0;
  };
  asio::co_spawn(pair.ctx, send(pair.server_conn), asio::detached);
  auto got = pair.run([&]() -> Task<varo::Result<Bytes>> {
    auto bulk = co_await client().accept_uni();
    if (!bulk) co_return bulk.error();
    Bytes all;
    all.reserve(kBulk);
    for (;;) {
      auto chunk = co_await client().read_chunk(*bulk);
      if (!chunk) co_return chunk.error();
      if (!*chunk) co_return all;
      all.insert(all.end(), (*chunk)->begin(), (*chunk)->end());
    }
  }(), 120s);
  ASSERT_TRUE(got && *got) << (got ? got->error().text() : "timed out");
  EXPECT_EQ((*got)->size(), kBulk);
  EXPECT_EQ(digest_hex(**got), digest_hex(bulk_bytes(kBulk)));
  auto acked = pair.run([end]() -> Task<int> {
    while (!end->has_value()) co_await sleep_for(5ms);
    co_return 0;
  }(), 30s);
  ASSERT_TRUE(acked) << "the sender never learnt how the stream ended";
  EXPECT_EQ(**end, quic::StreamEnd::Acked);
}

// A session sends each video frame on a stream of its own: once a stream's end was read (or
// acknowledged, on the sending side), neither end keeps it, so a long session holds only what
// is in flight.
TEST_F(QuicConnection, StreamsWhoseEndWasReadAreForgotten) {
  constexpr int kStreams = 300;
  auto send = [](std::shared_ptr<Connection> server) -> Task<int> {
    for (int i = 0; i < kStreams; ++i) {
      auto s = co_await server->open_uni();
      if (!s) co_return 1;
      Bytes frame(2000, static_cast<uint8_t>(i));
      if (!co_await server->write(*s, frame, true)) co_return 2;
    }
    co_return 0;
  };
  asio::co_spawn(pair.ctx, send(pair.server_conn), asio::detached);
  auto read = pair.run([&]() -> Task<varo::Result<int>> {
    for (int i = 0; i < kStreams; ++i) {
      auto s = co_await client().accept_uni();
      if (!s) co_return s.error();
      std::uint8_t head[1];
      auto body = co_await client().read_to_end(*s, head, 1 << 20);
      if (!body) co_return body.error();
      if (body->size() != 1999 || head[0] != static_cast<uint8_t>(i)) co_return varo::fail("a frame came wrong");
    }
    co_return kStreams;
  }(), 60s);
  ASSERT_TRUE(read && *read) << (read ? read->error().text() : "timed out");
  // What is left settles on the connections' strands, and the sender's side once acknowledged.
  auto settled = pair.run([&]() -> Task<int> {
    while (client().streams_held() > 0 || server().streams_held() > 0) co_await sleep_for(5ms);
    co_return 0;
  }(), 30s);
  EXPECT_TRUE(settled) << "client holds " << client().streams_held() << ", server " << server().streams_held();
}

// An application close reaches the peer with its code and reason; the closed end can send
// nothing more.
TEST_F(QuicConnection, AnApplicationCloseCarriesItsCodeAndReason) {
  EXPECT_GT(client().rtt().smoothed.count(), 0);
  server().close(3, "replaced by a newer session");
  auto cause = pair.run(client().closed());
  ASSERT_TRUE(cause);
  EXPECT_EQ(*cause, (CloseCause{CloseCause::Kind::PeerApplication, 3, "replaced by a newer session"}));
  auto own = pair.run(server().closed());
  ASSERT_TRUE(own);
  EXPECT_EQ(own->text(), "closed with code 3 (replaced by a newer session)");
  EXPECT_FALSE(client().send_datagram(Bytes(10, 1)));
}

Task<int> sleep_on(varo::Clock& clock, std::chrono::milliseconds d) {
  co_await clock.sleep_for(d);
  co_return 0;
}

// The client's endpoint runs on a virtual clock: its keep-alive and idle time-out are driven by
// moving that clock, not by waiting, while the server is a real process on the real clock.
TEST(Quic, KilledPeerEndsInIdleTimeout) {
  Devices d;
  auto server_config = must(identity::server_tls_config(d.host, d.client.device_id()));
  auto client_config = must(identity::client_tls_config(d.client, d.host.device_id()));
  constexpr auto kIdle = 1000ms;
  constexpr auto kStep = 20ms;
  server_config->transport.idle_timeout = kIdle;
  server_config->transport.keep_alive = 300ms;
  client_config->transport.idle_timeout = kIdle;
  client_config->transport.keep_alive = 300ms;
  varo::VirtualClock clock;
  ClientOfAForkedServer ends(server_config, clock);
  auto& [server_io, client_io, server, ctx, endpoint] = ends;
  auto connected = run_stepping(ctx, clock, ends.connect(client_config), 1ms, 5s);
  ASSERT_TRUE(connected && connected->ok());
  auto conn = **connected;
  EXPECT_EQ(server.line().rfind("ok ", 0), 0u);

  // Keep-alive holds the idle connection open well past the idle time-out.
  run_stepping(ctx, clock, sleep_on(clock, 3 * kIdle), kStep, 4 * kIdle);
  EXPECT_FALSE(conn->close_cause().has_value());

  server.kill();
  const auto killed = clock.now();
  auto cause = run_stepping(ctx, clock, conn->closed(), kStep, 5 * kIdle);
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause->kind, CloseCause::Kind::IdleTimeout) << cause->text();
  // The last keep-alive answer came at most one keep-alive interval before the kill.
  const auto took = clock.now() - killed;
  EXPECT_GE(took, kIdle - 300ms - 2 * kStep);
  EXPECT_LE(took, kIdle + kStep);
  conn.reset();
  connected.reset();
  endpoint->close();
  run_stepping(ctx, clock, endpoint->shut_down(), kStep, 5 * kIdle);
  endpoint.reset();
  ctx.restart();
  ctx.poll();
  client_io->close();
}

// The client's clock never moves: a handshake that waited on any of its timers (the pacer
// spacing the first flights by the initial round-trip estimate, for one) would never finish.
TEST(Quic, HandshakeWaitsOnNoTimer) {
  Devices d;
  auto server_config = must(identity::server_tls_config(d.host, d.client.device_id()));
  auto client_config = must(identity::client_tls_config(d.client, d.host.device_id()));
  EXPECT_EQ(client_config->transport.initial_rtt, 333ms);
  EXPECT_EQ(server_config->transport.initial_rtt, 333ms);
  varo::VirtualClock clock;
  ClientOfAForkedServer ends(server_config, clock);
  auto& [server_io, client_io, server, ctx, endpoint] = ends;
  const auto start = clock.now();
  auto result = run(ctx, ends.connect(client_config), 5s);
  ASSERT_TRUE(result.has_value()) << "the handshake waited for the client's clock";
  ASSERT_TRUE(result->ok()) << result->error().text();
  EXPECT_EQ(clock.now(), start);
  EXPECT_EQ(server.line().rfind("ok ", 0), 0u);
  (**result)->close(0, "done");
  result.reset();
  // The closing period does run on the client's clock.
  endpoint->close();
  auto ended = run_stepping(ctx, clock, endpoint->shut_down(), 20ms, 10s);
  EXPECT_TRUE(ended.has_value());
  endpoint.reset();
  ctx.restart();
  ctx.poll();
  client_io->close();
}

// Both ends in this process on one context; the owner drops both endpoints and connections
// without shut_down(). Each connection holds its endpoint, so one still held afterwards keeps
// its endpoint too: a leak, and one that outlives the context when the context stops first.
TEST(Quic, DroppedEndpointLetsGoOfItsConnections) {
  Devices d;
  auto server_config = must(identity::server_tls_config(d.host, d.client.device_id()));
  auto client_config = must(identity::client_tls_config(d.client, d.host.device_id()));
  for (bool context_runs_on : {true, false}) {
    SCOPED_TRACE(context_runs_on ? "the context runs on" : "the context stops at once");
    auto server_io = std::make_shared<LoopbackUdpIo>();
    auto client_io = std::make_shared<LoopbackUdpIo>();
    std::weak_ptr<quic::ConnImpl> client_conn, server_conn;
    {
      asio::io_context ctx;
      server_io->start(ctx.get_executor(), client_io->port(), LoopbackUdpIo::client_synthetic());
      client_io->start(ctx.get_executor(), server_io->port(), LoopbackUdpIo::host_synthetic());
      std::optional<Endpoint> server, client;
      server.emplace(ctx.get_executor(), server_io);
      client.emplace(ctx.get_executor(), client_io);
      server->serve(server_config);
      auto connected = run(ctx, client->connect(LoopbackUdpIo::host_synthetic(), client_config));
      ASSERT_TRUE(connected && connected->ok());
      auto accepted = run(ctx, server->accept());
      ASSERT_TRUE(accepted && accepted->ok());
      client_conn = (**connected)->impl();
      server_conn = (**accepted)->impl();
      if (context_runs_on) {
        // The client's side goes first: its close still reaches the server.
        connected.reset();
        client.reset();
        auto cause = run(ctx, (**accepted)->closed());
        ASSERT_TRUE(cause);
        EXPECT_EQ(*cause, (CloseCause{CloseCause::Kind::PeerApplication, 0, "closed"})) << cause->text();
        EXPECT_TRUE(client_conn.expired());
        accepted.reset();
        server.reset();
        // What the drop posted runs; no closing period is waited for.
        ctx.restart();
        ctx.poll();
        EXPECT_TRUE(server_conn.expired());
      } else {
        connected.reset();
        accepted.reset();
        server.reset();
        client.reset();
      }
      server_io->close();
      client_io->close();
    }
    EXPECT_TRUE(client_conn.expired());
    EXPECT_TRUE(server_conn.expired());
  }
}

// Datagrams sent from a thread that does not run the context take the other road to the
// connection (queued, then taken on its strand): every one goes out, in order, and a receive
// that a timer beats takes nothing away from the next one.
TEST_F(QuicConnection, DatagramsFromAnotherThreadAllArriveInOrder) {
  auto sender = pair.client_conn;
  auto receiver = pair.server_conn;

  constexpr int kCount = 40;
  std::thread thread([&] {
    for (int i = 0; i < kCount; ++i) {
      EXPECT_TRUE(sender->send_datagram(Bytes{uint8_t(i)}));
      std::this_thread::sleep_for(2ms);
    }
  });
  auto got = pair.run([&]() -> Task<std::vector<int>> {
    using namespace boost::asio::experimental::awaitable_operators;
    std::vector<int> seen;
    auto executor = co_await asio::this_coro::executor;
    for (int idle = 0; idle < 200 && (seen.empty() || seen.back() != kCount - 1);) {
      asio::steady_timer t(executor, 50ms);
      auto r = co_await (receiver->recv_datagram() || t.async_wait(asio::use_awaitable));
      if (r.index() == 1) {
        ++idle;
        continue;
      }
      auto d = std::get<0>(std::move(r));
      if (!d || d->size() != 1) break;
      seen.push_back((*d)[0]);
    }
    co_return seen;
  }(), 30s);
  thread.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->empty());
  EXPECT_EQ(got->back(), kCount - 1) << "the last datagram never arrived";
  EXPECT_TRUE(std::is_sorted(got->begin(), got->end()) &&
              std::adjacent_find(got->begin(), got->end()) == got->end());
  // Nothing is lost on a quiet loopback.
  EXPECT_EQ(got->size(), size_t(kCount));
}

// An answer made as soon as a datagram arrives leaves in one packet with the acknowledgement
// of what it answers: the answering end sends no packet that carries an acknowledgement alone.
// With the library's own delay (an eighth of the round trip, here about a millisecond: the
// client's packets take 10 ms) the answer left without it and a timer sent it alone after.
Task<void> echo_datagrams(std::shared_ptr<Connection> conn) {
  for (;;) {
    auto d = co_await conn->recv_datagram();
    if (!d) co_return;
    conn->send_datagram(*d);
  }
}

TEST(Quic, AnAnswerMadeAtOnceCarriesTheAcknowledgementOfWhatItAnswers) {
  Devices d;
  Impairments slow;
  slow.delay = 10ms;
  QuicPair pair{must(identity::server_tls_config(d.host, d.client.device_id())),
                must(identity::client_tls_config(d.client, d.host.device_id())), varo::real_clock(), slow};
  ASSERT_TRUE(pair.connect());
  asio::co_spawn(pair.ctx, echo_datagrams(pair.server_conn), asio::detached);
  auto pings = [&](int count) -> Task<int> {
    int answered = 0;
    for (int i = 0; i < count; ++i) {
      pair.client_conn->send_datagram(Bytes{uint8_t(i)});
      auto got = co_await pair.client_conn->recv_datagram();
      if (!got || got->size() != 1 || (*got)[0] != uint8_t(i)) break;
      ++answered;
    }
    co_return answered;
  };
  ASSERT_EQ(pair.run(pings(5)), 5) << "warm-up";  // the handshake's last packets are gone
  const size_t before = pair.server_io->packets_sent();
  constexpr int kPings = 30;
  ASSERT_EQ(pair.run(pings(kPings), 30s), kPings);
  EXPECT_LE(pair.server_io->packets_sent() - before, size_t(kPings + 1));
}

}  // namespace
}  // namespace varolink
