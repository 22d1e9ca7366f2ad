// QUIC between two processes on loopback: handshake time, one-stream throughput and datagram
// round trips, through the same endpoint the link uses (over a loopback stand-in for the Mux).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "../link/varolink/tests/udp_packet_io.h"
#include "varolink/identity.h"
#include "varolink/identity_tls.h"
#include "varolink/quic.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace varolink;
using quic::Task;
using testing::FakeUdpIo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBulkBytes = 256u << 20;
constexpr int kHandshakes = 20;
constexpr int kPings = 1000;

template <class T>
std::optional<T> run(asio::io_context& io, Task<T> task, std::chrono::milliseconds limit) {
  auto out = std::make_shared<std::optional<T>>();
  auto waiting = std::make_shared<bool>(true);
  asio::co_spawn(io, std::move(task), [out, waiting, &io](std::exception_ptr e, T v) {
    if (!e) out->emplace(std::move(v));
    if (*waiting) io.stop();
  });
  io.restart();
  io.run_for(limit);
  *waiting = false;
  return std::move(*out);
}

// Per connection: echo datagrams; a bidirectional stream asks for the bulk stream.
Task<int> serve(std::shared_ptr<quic::Connection> conn) {
  auto executor = co_await asio::this_coro::executor;
  auto echo = [conn]() -> Task<void> {
    for (;;) {
      auto d = co_await conn->recv_datagram();
      if (!d) co_return;
      conn->send_datagram(*d);
    }
  };
  asio::co_spawn(executor, echo(), asio::detached);
  auto ask = co_await conn->accept_bidi();
  if (!ask) co_return 0;
  uint8_t byte = 0;
  auto got = co_await conn->read_exact(*ask, std::span<uint8_t>(&byte, 1));
  if (!got) co_return 0;
  auto bulk = co_await conn->open_uni();
  if (!bulk) co_return 0;
  Bytes chunk(1 << 20, 0x5a);
  for (size_t sent = 0; sent < kBulkBytes; sent += chunk.size()) {
    auto w = co_await conn->write(*bulk, chunk);
    if (!w) co_return 0;
  }
  auto fin = co_await conn->finish(*bulk);
  (void)fin;
  co_await conn->closed();
  co_return 0;
}

void server_main(FakeUdpIo& io_ref, std::shared_ptr<TlsConfig> config) {
  asio::io_context ctx;
  auto io = std::shared_ptr<FakeUdpIo>(&io_ref, [](FakeUdpIo*) {});
  io->start(ctx.get_executor(), std::nullopt, FakeUdpIo::client_synthetic());
  quic::Endpoint endpoint(ctx.get_executor(), io);
  endpoint.serve(config);
  auto loop = [&]() -> Task<int> {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
      auto c = co_await endpoint.accept();
      if (!c) co_return 0;
      asio::co_spawn(executor, serve(*c), asio::detached);
    }
  };
  run(ctx, loop(), 600s);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  auto host = Identity::generate();
  auto client = Identity::generate();
  auto server_config = *identity::server_tls_config(host, client.device_id());
  auto client_config = *identity::client_tls_config(client, host.device_id());

  auto server_io = std::make_shared<FakeUdpIo>();
  auto client_io = std::make_shared<FakeUdpIo>();
  pid_t pid = ::fork();
  if (pid == 0) {
    client_io->abandon();
    server_main(*server_io, server_config);
    ::_exit(0);
  }
  server_io->abandon();

  asio::io_context ctx;
  client_io->start(ctx.get_executor(), server_io->port(), FakeUdpIo::host_synthetic());
  std::optional<quic::Endpoint> endpoint;
  endpoint.emplace(ctx.get_executor(), client_io);

  // Handshakes: fresh connections, one after the other, timed at the client.
  std::vector<double> handshakes;
  for (int i = 0; i < kHandshakes; ++i) {
    auto start = Clock::now();
    auto c = run(ctx, endpoint->connect(FakeUdpIo::host_synthetic(), client_config), 10s);
    if (!c || !c->ok()) {
      std::fprintf(stderr, "handshake failed\n");
      break;
    }
    handshakes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    (**c)->close(0, "closed");
  }

  auto c = run(ctx, endpoint->connect(FakeUdpIo::host_synthetic(), client_config), 10s);
  if (!c || !c->ok()) {
    std::fprintf(stderr, "connect failed\n");
    ::kill(pid, SIGKILL);
    return 1;
  }
  auto conn = **c;

  // Datagram round trips: 32 bytes out, the echo back, one at a time.
  auto pings = [&]() -> Task<std::vector<double>> {
    std::vector<double> out;
    Bytes payload(32, 1);
    for (int i = 0; i < 50 + kPings; ++i) {
      auto start = Clock::now();
      conn->send_datagram(payload);
      auto d = co_await conn->recv_datagram();
      if (!d) break;
      if (i >= 50) out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    co_return out;
  };
  auto rtts = run(ctx, pings(), 60s);

  // One stream from the server: bytes per second from the first byte to the last.
  auto bulk = [&]() -> Task<double> {
    auto ask = co_await conn->open_bidi();
    if (!ask) co_return 0.0;
    uint8_t go = 1;
    auto w = co_await conn->write(*ask, ByteView(&go, 1));
    if (!w) co_return 0.0;
    auto s = co_await conn->accept_uni();
    if (!s) co_return 0.0;
    size_t got = 0;
    std::optional<Clock::time_point> first;
    for (;;) {
      auto chunk = co_await conn->read_chunk(*s);
      if (!chunk || !*chunk) break;
      if (!first) first = Clock::now();
      got += (*chunk)->size();
    }
    double secs = first ? std::chrono::duration<double>(Clock::now() - *first).count() : 0;
    co_return secs > 0 ? static_cast<double>(got) / 1e6 / secs : 0.0;
  };
  auto rate = run(ctx, bulk(), 120s);

  std::printf("figure quic_stream_mbytes_per_s %.1f MB/s\n", rate.value_or(0));
  std::printf("figure quic_datagram_rtt_us %.1f us\n", rtts ? median(*rtts) : 0.0);
  std::printf("figure quic_handshake_ms %.2f ms\n", median(handshakes));

  conn->close(0, "closed");
  conn.reset();
  c.reset();
  run(ctx, endpoint->shut_down(), 5s);
  endpoint.reset();
  client_io->close();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return 0;
}
