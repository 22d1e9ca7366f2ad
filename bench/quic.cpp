// QUIC between two ends on loopback: handshake time, one-stream throughput and datagram
// round trips, through the same endpoint and multiplexer the link uses;
// then the same two figures from the QUIC library under the plainest loop (bare_quic.h), with
// the same settings, so every run compares like with like.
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
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bare_quic.h"
#include "mux_end.h"
#include "link/identity/identity.h"
#include "link/quic/identity_tls.h"
#include "link/quic/quic.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace varolink;
using quic::Task;
using bench::MuxEnd;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBulkBytes = 96u << 20;  // one stream round's
constexpr int kStreamRounds = 3;
constexpr int kHandshakes = 20;
constexpr int kPings = 1000;
// The datagram and stream figures come from rounds that alternate between the link and the bare
// loop, so a change in what the machine does meanwhile (other processes, another guest on the
// same host) falls on both alike.
constexpr int kRounds = 5;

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

// Per connection: echo datagrams; each byte on a bidirectional stream asks for a bulk stream.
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
  const Bytes chunk(1 << 20, 0x5a);
  for (;;) {
    uint8_t byte = 0;
    auto got = co_await conn->read_exact(*ask, std::span<uint8_t>(&byte, 1));
    if (!got) co_return 0;
    auto bulk = co_await conn->open_uni();
    if (!bulk) co_return 0;
    for (size_t sent = 0; sent < kBulkBytes; sent += chunk.size()) {
      auto w = co_await conn->write(*bulk, chunk);
      if (!w) co_return 0;
    }
    auto fin = co_await conn->finish(*bulk);
    if (!fin) co_return 0;
  }
}

void server_main(MuxEnd& end, uint16_t client_port, std::shared_ptr<TlsConfig> config, asio::io_context& ctx,
                 int cpu) {
  bare::pin_this_thread(cpu);
  auto io = end.start(ctx.get_executor(), client_port, client_link_address());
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

// The two ends run as two threads of this process, as the bare loop's do, the clients on one
// CPU and the servers on another (bare::pick_end_cpus); with "--processes" the server end runs
// in a forked process instead. With "--datagrams N" only the link's
// datagram round trips run, N of them; with "--bare-datagrams N" only the bare loop's, with a
// short stream after them (for profiling).
int main(int argc, char** argv) {
  int ping_count = kPings;
  bool datagrams_only = false;
  const bool processes = argc > 1 && std::string(argv[argc - 1]) == "--processes";
  if (processes) --argc;
  if (argc == 3 && std::string(argv[1]) == "--datagrams") {
    datagrams_only = true;
    ping_count = std::max(1, std::atoi(argv[2]));
  }
  const bare::CpusAwake awake;
  const auto cpus = bare::pick_end_cpus();
  bare::pin_this_thread(cpus.client);
  auto host = Identity::generate();
  if (argc == 3 && std::string(argv[1]) == "--bare-datagrams") {
    auto h = Identity::generate(), c = Identity::generate();
    auto figures = bare::run(**identity::client_tls_config(c, h.device_id()),
                             **identity::server_tls_config(h, c.device_id()), 1 << 20, std::max(1, std::atoi(argv[2])),
                             cpus.server);
    if (!figures) return 1;
    std::printf("figure quic_bare_datagram_rtt_us %.1f us\n", figures->datagram_rtt_us);
    return 0;
  }
  auto client = Identity::generate();
  auto server_config = *identity::server_tls_config(host, client.device_id());
  auto client_config = *identity::client_tls_config(client, host.device_id());

  auto server_io = std::make_shared<MuxEnd>();
  auto client_io = std::make_shared<MuxEnd>();
  pid_t pid = -1;
  asio::io_context server_ctx;
  std::thread server_thread;
  if (processes) {
    pid = ::fork();
    if (pid == 0) {
      client_io->abandon();
      server_main(*server_io, client_io->port(), server_config, server_ctx, cpus.server);
      ::_exit(0);
    }
    server_io->abandon();
  } else {
    server_thread =
        std::thread([&] { server_main(*server_io, client_io->port(), server_config, server_ctx, cpus.server); });
  }

  asio::io_context ctx;
  auto client_packets = client_io->start(ctx.get_executor(), server_io->port(), host_link_address(7));
  std::optional<quic::Endpoint> endpoint;
  endpoint.emplace(ctx.get_executor(), client_packets);

  // Handshakes: fresh connections, one after the other, timed at the client.
  std::vector<double> handshakes;
  for (int i = 0; i < (datagrams_only ? 0 : kHandshakes); ++i) {
    auto start = Clock::now();
    auto c = run(ctx, endpoint->connect(host_link_address(7), client_config), 10s);
    if (!c || !c->ok()) {
      std::fprintf(stderr, "handshake failed\n");
      break;
    }
    handshakes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    (**c)->close(0, "closed");
  }

  auto c = run(ctx, endpoint->connect(host_link_address(7), client_config), 10s);
  if (!c || !c->ok()) {
    std::fprintf(stderr, "connect failed\n");
    if (processes) ::kill(pid, SIGKILL);
    std::_Exit(1);
  }
  auto conn = **c;

  // Datagram round trips: 32 bytes out, the echo back, one at a time.
  auto pings = [&](int count) -> Task<std::vector<double>> {
    std::vector<double> out;
    Bytes payload(32, 1);
    for (int i = 0; i < 50 + count; ++i) {
      auto start = Clock::now();
      conn->send_datagram(payload);
      auto d = co_await conn->recv_datagram();
      if (!d) break;
      if (i >= 50) out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    co_return out;
  };
  // Rounds of the link and the bare loop, alternated, with the servers on `server_cpu`.
  struct Rounds {
    std::vector<double> link, bare;
  };
  auto datagram_rounds = [&](int server_cpu) {
    Rounds out;
    for (int r = 0; r < (datagrams_only ? 1 : kRounds); ++r) {
      auto rtts = run(ctx, pings(ping_count), 60s);
      if (!rtts || rtts->empty()) break;
      out.link.push_back(median(*rtts));
      if (datagrams_only) break;
      auto bare_round = bare::run(*client_config, *server_config, 1 << 20, ping_count, server_cpu);
      if (!bare_round) {
        std::fprintf(stderr, "bare QUIC run failed\n");
        break;
      }
      out.bare.push_back(bare_round->datagram_rtt_us);
    }
    return out;
  };
  const Rounds rounds = datagram_rounds(cpus.server);
  // The same with both ends on one CPU, where a round trip is the two ends' whole work per
  // packet and two switches, and no wake-up crosses between processors.
  Rounds one_cpu;
  if (!processes && !datagrams_only && cpus.server != cpus.client) {
    bare::pin_thread(server_thread, cpus.client);
    one_cpu = datagram_rounds(cpus.client);
    bare::pin_thread(server_thread, cpus.server);
  }
  const auto& link_rounds = rounds.link;
  const auto& bare_rounds = rounds.bare;

  // One stream from the server: bytes per second from the first byte to the last.
  std::optional<quic::StreamId> ask;
  auto bulk = [&]() -> Task<double> {
    if (!ask) {
      auto opened = co_await conn->open_bidi();
      if (!opened) co_return 0.0;
      ask = *opened;
    }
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
  std::vector<double> link_streams, bare_streams;
  for (int r = 0; r < (datagrams_only ? 0 : kStreamRounds); ++r) {
    auto rate = run(ctx, bulk(), 120s);
    if (!rate || *rate <= 0) break;
    link_streams.push_back(*rate);
    auto bare_round = bare::run(*client_config, *server_config, kBulkBytes, 0, cpus.server);
    if (!bare_round) break;
    bare_streams.push_back(bare_round->mbytes_per_s);
  }

  const double link_rate = median(link_streams);
  const double link_rtt = median(link_rounds);
  std::printf("figure quic_stream_mbytes_per_s %.1f MB/s\n", link_rate);
  std::printf("figure quic_datagram_rtt_us %.1f us\n", link_rtt);
  std::printf("figure quic_handshake_ms %.2f ms\n", median(handshakes));

  conn->close(0, "closed");
  conn.reset();
  c.reset();
  run(ctx, endpoint->shut_down(), 5s);
  endpoint.reset();
  client_io->close();
  if (processes) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  } else {
    server_ctx.stop();
    server_thread.join();
    server_io->close();
  }

  if (datagrams_only) return 0;
  if (bare_rounds.size() != link_rounds.size() || link_streams.size() != size_t(kStreamRounds) ||
      bare_streams.size() != link_streams.size()) {
    std::fprintf(stderr, "bare QUIC run failed\n");
    return 1;
  }
  bare::Figures bare_figures{median(bare_streams), median(bare_rounds)};
  std::printf("stream rounds, link / bare:");
  for (size_t r = 0; r < link_streams.size(); ++r) std::printf(" %.1f/%.1f", link_streams[r], bare_streams[r]);
  std::printf(" MB/s\n");
  std::printf("ends on CPUs %d (clients) and %d (servers), idle CPUs %s; datagram rounds, link / bare:", cpus.client,
              cpus.server, awake.held() ? "polling" : "as the system has them");
  for (size_t r = 0; r < link_rounds.size(); ++r) std::printf(" %.1f/%.1f", link_rounds[r], bare_rounds[r]);
  std::printf(" us\n");
  if (!one_cpu.link.empty() && one_cpu.link.size() == one_cpu.bare.size()) {
    std::printf("both ends on CPU %d; datagram rounds, link / bare:", cpus.client);
    for (size_t r = 0; r < one_cpu.link.size(); ++r) std::printf(" %.1f/%.1f", one_cpu.link[r], one_cpu.bare[r]);
    std::printf(" us\n");
    const double link_one = median(one_cpu.link), bare_one = median(one_cpu.bare);
    std::printf("figure quic_datagram_rtt_one_cpu_us %.1f us\n", link_one);
    std::printf("figure quic_bare_datagram_rtt_one_cpu_us %.1f us\n", bare_one);
    std::printf("figure quic_datagram_rtt_one_cpu_ratio_to_bare %.2f x\n", bare_one > 0 ? link_one / bare_one : 0.0);
  }
  std::printf("figure quic_bare_mbytes_per_s %.1f MB/s\n", bare_figures.mbytes_per_s);
  std::printf("figure quic_bare_datagram_rtt_us %.1f us\n", bare_figures.datagram_rtt_us);
  // Goals: throughput at least 0.7 of the bare loop's, round trips at most 1.5 times its own.
  std::printf("figure quic_stream_ratio_to_bare %.2f x\n",
              bare_figures.mbytes_per_s > 0 ? link_rate / bare_figures.mbytes_per_s : 0.0);
  std::printf("figure quic_datagram_rtt_ratio_to_bare %.2f x\n",
              bare_figures.datagram_rtt_us > 0 ? link_rtt / bare_figures.datagram_rtt_us : 0.0);
  return 0;
}
