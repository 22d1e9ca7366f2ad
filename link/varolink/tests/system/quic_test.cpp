// QUIC between two processes on loopback: who may connect, what one connection carries, how
// it ends. The server runs in a forked child that reports what it saw through a pipe.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "base/clock.h"
#include "testkit/loopback_udp_io.h"
#include "varolink/identity.h"
#include "varolink/identity_tls.h"
#include "varolink/path_keys.h"
#include "testkit/fork.h"
#include "varolink/quic.h"
#include "varolink/hex.h"
#include "varolink/digest.h"

namespace varolink {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quic::CloseCause;
using quic::Connection;
using quic::Endpoint;
using quic::Task;
using testing::LoopbackUdpIo;

// Runs `task` on `io` until it completes or `limit` passes. A task still pending then keeps
// running later; its result goes nowhere.
template <class T>
std::optional<T> run(asio::io_context& io, Task<T> task, std::chrono::milliseconds limit = 10s) {
  struct State {
    std::optional<T> out;
    bool finished = false;
    bool waiting = true;
  };
  auto state = std::make_shared<State>();
  asio::co_spawn(io, std::move(task), [state, &io](std::exception_ptr e, T v) {
    if (!e) state->out.emplace(std::move(v));
    state->finished = true;
    if (state->waiting) io.stop();
  });
  io.restart();
  io.run_for(limit);
  state->waiting = false;
  return std::move(state->out);
}

// Lets closing connections finish before the context goes, so that no handler still owns one.
// The closing period lasts three probe timeouts, which a loaded machine's round trips stretch.
void drain(asio::io_context& io, std::optional<Endpoint>& endpoint, LoopbackUdpIo& udp) {
  auto done = run(io, endpoint->shut_down(), 20s);
  EXPECT_TRUE(done.has_value());
  endpoint.reset();
  io.restart();
  io.poll();
  udp.close();
}

Task<int> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return 0;
}

using ForkedPeer = varo::testkit::Forked;
using varo::testkit::say;

std::string keys_text(const PathKeys& k) {
  return fmt::format("{} {} {} {} {} {} {}", k.role, k.peer_role, util::to_hex(k.to_peer.probe_key),
                     util::to_hex(k.to_peer.probe_id), util::to_hex(k.from_peer.probe_key),
                     util::to_hex(k.from_peer.probe_id), util::to_hex(k.cands_key));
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

std::string digest_hex(ByteView data) { return util::to_hex(util::labelled_hash("test", {data})); }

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

struct Devices {
  Identity host = Identity::generate();
  Identity client = Identity::generate();
  Identity stranger = Identity::generate();
};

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

TEST(Quic, HandshakeAcceptsOnlyTheExpectedDevice) {
  Devices d;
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
      {"client expects another host", d.client.device_id(), d.stranger.device_id(), {}, false,
       "unexpected device id", "fail closed by the peer with transport error 0x12a"},
      {"host expects another client", d.stranger.device_id(), d.host.device_id(), {}, false,
       "transport error 0x12a", "fail unexpected device id"},
      {"host expects nobody", std::nullopt, d.host.device_id(), {}, false, "transport error 0x12a",
       "fail unexpected device id"},
      {"another ALPN", d.client.device_id(), d.host.device_id(), other_alpn, false, "transport error 0x178",
       "fail TLS alert 120"},
      {"TLS 1.2 only", d.client.device_id(), d.host.device_id(), tls12, false, "", "fail"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server_io = std::make_shared<LoopbackUdpIo>();
    auto client_io = std::make_shared<LoopbackUdpIo>();
    auto server_config = must(identity::server_tls_config(d.host, c.server_expects));
    auto client_config =
        must(identity::tls_config(d.client, TlsConfig::Role::Client, c.client_expects, c.client_options));
    client_config->transport.idle_timeout = 3s;
    ForkedPeer server([&](int report) {
      client_io->abandon();
      serve_once(report, *server_io, server_config);
    });
    server_io->abandon();

    asio::io_context ctx;
    client_io->start(ctx.get_executor(), server_io->port(), LoopbackUdpIo::host_synthetic());
    std::optional<Endpoint> endpoint;
    endpoint.emplace(ctx.get_executor(), client_io);
    auto result = run(ctx, endpoint->connect(LoopbackUdpIo::host_synthetic(), client_config));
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
    auto seen = server.line();
    EXPECT_EQ(seen.rfind(c.server_sees, 0), 0u) << seen;
    if (result->ok()) (**result)->close(0, "done");
    result.reset();
    drain(ctx, endpoint, *client_io);
  }
}

TEST(Quic, OneConnectionCarriesMessagesBulkDatagramsKeysAndCloseCode) {
  Devices d;
  constexpr size_t kBulk = 32 << 20;
  auto server_io = std::make_shared<LoopbackUdpIo>();
  auto client_io = std::make_shared<LoopbackUdpIo>();
  auto server_config = must(identity::server_tls_config(d.host, d.client.device_id()));
  auto client_config = must(identity::client_tls_config(d.client, d.host.device_id()));

  ForkedPeer server([&](int report) {
    client_io->abandon();
    asio::io_context ctx;
    server_io->start(ctx.get_executor(), std::nullopt, LoopbackUdpIo::client_synthetic());
    std::optional<Endpoint> endpoint;
    endpoint.emplace(ctx.get_executor(), server_io);
    endpoint->serve(server_config);
    run<int>(ctx, [&]() -> Task<int> {
      auto accepted = co_await endpoint->accept();
      if (!accepted) co_return 1;
      auto conn = *accepted;
      auto keys = co_await PathKeys::derive(*conn, true);
      say(report, keys ? keys_text(*keys) : "no keys");
      // Echo every datagram, so the client sees which sizes arrived.
      auto executor = co_await asio::this_coro::executor;
      auto echo = [conn]() -> Task<void> {
        for (;;) {
          auto dg = co_await conn->recv_datagram();
          if (!dg) co_return;
          conn->send_datagram(*dg);
        }
      };
      asio::co_spawn(executor, echo(), asio::detached);
      auto control = co_await conn->accept_bidi();
      if (!control) co_return 2;
      // Answer each message with its length as text.
      for (int i = 0; i < 4; ++i) {
        auto m = co_await read_message(*conn, *control);
        if (!m) co_return 3;
        auto answer = std::to_string(m->size());
        auto written = co_await write_message(*conn, *control, as_bytes(answer));
        if (!written) co_return 4;
      }
      auto bulk = co_await conn->open_uni();
      if (!bulk) co_return 5;
      Bytes data = bulk_bytes(kBulk);
      auto written = co_await conn->write(*bulk, data, true);
      if (!written) co_return 6;
      auto end = co_await conn->done(*bulk);
      say(report, end == quic::StreamEnd::Acked ? "bulk acked" : "bulk not acked");
      // Wait for the client's go-ahead on the control stream, then end with "replaced".
      auto go = co_await read_message(*conn, *control);
      if (!go) co_return 7;
      conn->close(3, "replaced by a newer session");
      auto cause = co_await conn->closed();
      say(report, "closed " + cause.text());
      co_await sleep_for(100ms);
      co_return 0;
    }(), 60s);
    drain(ctx, endpoint, *server_io);
  });
  server_io->abandon();

  asio::io_context ctx;
  client_io->start(ctx.get_executor(), server_io->port(), LoopbackUdpIo::host_synthetic());
  std::optional<Endpoint> endpoint;
  endpoint.emplace(ctx.get_executor(), client_io);
  auto connected = run(ctx, endpoint->connect(LoopbackUdpIo::host_synthetic(), client_config));
  ASSERT_TRUE(connected && connected->ok());
  auto conn = **connected;

  // Mirrored path keys.
  auto keys = run(ctx, PathKeys::derive(*conn, false));
  ASSERT_TRUE(keys && *keys);
  auto host_keys_text = server.line();
  auto& k = **keys;
  EXPECT_EQ(k.role, 0);
  EXPECT_EQ(k.peer_role, 1);
  PathKeys mirror{1, 0, k.from_peer, k.to_peer, k.cands_key};
  EXPECT_EQ(host_keys_text, keys_text(mirror));
  EXPECT_NE(k.to_peer.probe_key, k.from_peer.probe_key);

  // Datagrams: too large ones are refused here and never arrive; 1100 bytes go both ways.
  EXPECT_GE(conn->max_datagram_size(), 1100u);
  EXPECT_FALSE(conn->send_datagram(Bytes(1200, 1)));
  EXPECT_FALSE(conn->send_datagram(Bytes(4000, 2)));
  auto echoed = run(ctx, [&]() -> Task<varo::Result<Bytes>> {
    for (int i = 0; i < 50; ++i) {
      conn->send_datagram(Bytes(1100, 3));
      using namespace boost::asio::experimental::awaitable_operators;
      asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
      auto r = co_await (conn->recv_datagram() || t.async_wait(asio::use_awaitable));
      if (r.index() == 0) co_return std::get<0>(r);
    }
    co_return varo::fail("no echo");
  }());
  ASSERT_TRUE(echoed && *echoed) << (echoed ? echoed->error().text() : "");
  EXPECT_EQ(**echoed, Bytes(1100, 3));

  // Length-prefixed messages both ways on the client's bidirectional stream.
  auto answers = run(ctx, [&]() -> Task<varo::Result<std::vector<std::string>>> {
    auto control = co_await conn->open_bidi();
    if (!control) co_return control.error();
    std::vector<std::string> out;
    for (size_t size : {12u, 0u, 70000u, 1048576u}) {
      Bytes message(size, 7);
      auto st = co_await write_message(*conn, *control, message);
      if (!st) co_return st.error();
      auto m = co_await read_message(*conn, *control);
      if (!m) co_return m.error();
      out.emplace_back(m->begin(), m->end());
    }
    // The 32 MiB stream from the host.
    auto bulk = co_await conn->accept_uni();
    if (!bulk) co_return bulk.error();
    Bytes got;
    got.reserve(kBulk);
    for (;;) {
      auto chunk = co_await conn->read_chunk(*bulk);
      if (!chunk) co_return chunk.error();
      if (!*chunk) break;
      got.insert(got.end(), (*chunk)->begin(), (*chunk)->end());
    }
    out.push_back(std::to_string(got.size()));
    out.push_back(digest_hex(got));
    auto st = co_await write_message(*conn, *control, as_bytes("go"));
    if (!st) co_return st.error();
    co_return out;
  }(), 60s);
  ASSERT_TRUE(answers && *answers) << (answers ? answers->error().text() : "timed out");
  std::vector<std::string> expected = {"12", "0", "70000", "1048576", std::to_string(kBulk),
                                       digest_hex(bulk_bytes(kBulk))};
  EXPECT_EQ(**answers, expected);
  EXPECT_EQ(server.line(), "bulk acked");

  // The host closes with code 3; this side reads code and reason.
  auto cause = run(ctx, conn->closed());
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause->kind, CloseCause::Kind::PeerApplication);
  EXPECT_EQ(cause->code, 3u);
  EXPECT_EQ(cause->reason, "replaced by a newer session");
  EXPECT_EQ(server.line(), "closed closed with code 3 (replaced by a newer session)");
  EXPECT_GT(conn->rtt().smoothed.count(), 0);
  EXPECT_FALSE(conn->send_datagram(Bytes(10, 1)));
  conn.reset();
  connected.reset();
  drain(ctx, endpoint, *client_io);
}

// Runs `task` on `io` against a peer in real time while the endpoint's own clock is virtual:
// after each moment of real time for packets to come and go, the virtual clock moves on by
// `step`. Stops when the task completes or `limit` of virtual time has passed.
template <class T>
std::optional<T> run_stepping(asio::io_context& io, varo::VirtualClock& clock, Task<T> task,
                              std::chrono::milliseconds step, std::chrono::milliseconds limit) {
  auto out = std::make_shared<std::optional<T>>();
  auto finished = std::make_shared<bool>(false);
  asio::co_spawn(io, std::move(task), [out, finished](std::exception_ptr e, T v) {
    if (!e) out->emplace(std::move(v));
    *finished = true;
  });
  const auto end = clock.now() + limit;
  for (;;) {
    io.restart();
    io.run_for(3ms);
    if (*finished || clock.now() >= end) break;
    clock.advance(step);
  }
  return std::move(*out);
}

Task<int> sleep_on(varo::Clock& clock, std::chrono::milliseconds d) {
  co_await clock.sleep_for(d);
  co_return 0;
}

// The client's endpoint runs on a virtual clock: its keep-alive and idle time-out are driven by
// moving that clock, not by waiting, while the server is a real process on the real clock.
TEST(Quic, KilledPeerEndsInIdleTimeout) {
  Devices d;
  auto server_io = std::make_shared<LoopbackUdpIo>();
  auto client_io = std::make_shared<LoopbackUdpIo>();
  auto server_config = must(identity::server_tls_config(d.host, d.client.device_id()));
  auto client_config = must(identity::client_tls_config(d.client, d.host.device_id()));
  constexpr auto kIdle = 1000ms;
  constexpr auto kStep = 20ms;
  server_config->transport.idle_timeout = kIdle;
  server_config->transport.keep_alive = 300ms;
  client_config->transport.idle_timeout = kIdle;
  client_config->transport.keep_alive = 300ms;

  ForkedPeer server([&](int report) {
    client_io->abandon();
    serve_once(report, *server_io, server_config);
  });
  server_io->abandon();

  asio::io_context ctx;
  varo::VirtualClock clock;
  client_io->start(ctx.get_executor(), server_io->port(), LoopbackUdpIo::host_synthetic());
  std::optional<Endpoint> endpoint;
  endpoint.emplace(ctx.get_executor(), client_io, clock);
  auto connected = run_stepping(ctx, clock, endpoint->connect(LoopbackUdpIo::host_synthetic(), client_config), 1ms, 5s);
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
  auto server_io = std::make_shared<LoopbackUdpIo>();
  auto client_io = std::make_shared<LoopbackUdpIo>();
  auto server_config = must(identity::server_tls_config(d.host, d.client.device_id()));
  auto client_config = must(identity::client_tls_config(d.client, d.host.device_id()));
  EXPECT_EQ(client_config->transport.initial_rtt, 333ms);
  EXPECT_EQ(server_config->transport.initial_rtt, 333ms);
  ForkedPeer server([&](int report) {
    client_io->abandon();
    serve_once(report, *server_io, server_config);
  });
  server_io->abandon();

  asio::io_context ctx;
  varo::VirtualClock clock;
  client_io->start(ctx.get_executor(), server_io->port(), LoopbackUdpIo::host_synthetic());
  std::optional<Endpoint> endpoint;
  endpoint.emplace(ctx.get_executor(), client_io, clock);
  const auto start = clock.now();
  auto result = run(ctx, endpoint->connect(LoopbackUdpIo::host_synthetic(), client_config), 5s);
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
TEST(Quic, DatagramsFromAnotherThreadAllArriveInOrder) {
  Devices d;
  auto server_config = must(identity::server_tls_config(d.host, d.client.device_id()));
  auto client_config = must(identity::client_tls_config(d.client, d.host.device_id()));
  auto server_io = std::make_shared<LoopbackUdpIo>();
  auto client_io = std::make_shared<LoopbackUdpIo>();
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
  auto sender = **connected;
  auto receiver = **accepted;

  constexpr int kCount = 40;
  std::thread thread([&] {
    for (int i = 0; i < kCount; ++i) {
      EXPECT_TRUE(sender->send_datagram(Bytes{uint8_t(i)}));
      std::this_thread::sleep_for(2ms);
    }
  });
  auto got = run(ctx, [&]() -> Task<std::vector<int>> {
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

  sender.reset();
  receiver.reset();
  connected.reset();
  accepted.reset();
  server.reset();
  client.reset();
  ctx.restart();
  ctx.poll();
  server_io->close();
  client_io->close();
}

}  // namespace
}  // namespace varolink
