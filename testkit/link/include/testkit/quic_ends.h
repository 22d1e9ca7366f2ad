// QUIC endpoints for tests of the transport itself: a task run on an io_context for at most a
// limit (on the real clock, or stepping a virtual clock while the packets move in real time),
// the graceful end an endpoint needs before its context goes, and two endpoints in this process
// over loopback sockets, connected.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "testkit/loopback_udp_io.h"
#include "link/quic/identity_tls.h"
#include "link/net/impaired_io.h"
#include "link/quic/quic.h"

namespace varolink::testing {

// Runs `task` on `io` until it completes or `limit` passes. A task still pending then keeps
// running later; its result goes nowhere.
template <class T>
std::optional<T> run_on(boost::asio::io_context& io, quic::Task<T> task,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  struct State {
    std::optional<T> out;
    bool waiting = true;
  };
  auto state = std::make_shared<State>();
  boost::asio::co_spawn(io, std::move(task), [state, &io](std::exception_ptr e, T v) {
    if (!e) state->out.emplace(std::move(v));
    if (state->waiting) io.stop();
  });
  io.restart();
  io.run_for(limit);
  state->waiting = false;
  return std::move(state->out);
}

// Runs `task` on `io` while the endpoint's own clock is virtual: after each moment of real time
// for packets to come and go, the virtual clock moves on by `step`. Stops when the task
// completes or `limit` of virtual time has passed.
template <class T>
std::optional<T> run_stepping(boost::asio::io_context& io, varo::VirtualClock& clock, quic::Task<T> task,
                              std::chrono::milliseconds step, std::chrono::milliseconds limit) {
  auto out = std::make_shared<std::optional<T>>();
  auto finished = std::make_shared<bool>(false);
  boost::asio::co_spawn(io, std::move(task), [out, finished](std::exception_ptr e, T v) {
    if (!e) out->emplace(std::move(v));
    *finished = true;
  });
  const auto end = clock.now() + limit;
  for (;;) {
    io.restart();
    io.run_for(std::chrono::milliseconds(3));
    if (*finished || clock.now() >= end) break;
    clock.advance(step);
  }
  return std::move(*out);
}

// Lets closing connections finish before the context goes, so that no handler still owns one.
// The closing period lasts three probe timeouts, which a loaded machine's round trips stretch.
inline void drain(boost::asio::io_context& io, std::optional<quic::Endpoint>& endpoint, LoopbackUdpIo& udp) {
  if (endpoint) {
    auto done = run_on(io, endpoint->shut_down(), std::chrono::seconds(20));
    EXPECT_TRUE(done.has_value()) << "the endpoint's closing period did not end";
    endpoint.reset();
  }
  io.restart();
  io.poll();
  udp.close();
}

// Two endpoints in this process on one context, each over its own loopback socket. connect()
// makes one connection: the client's end and the one the server accepted. The destructor ends
// both gracefully; a test may drop any part first.
class QuicPair {
 public:
  // With `client_sends`, what the client sends goes through an ImpairedIo first.
  QuicPair(std::shared_ptr<TlsConfig> server_config, std::shared_ptr<TlsConfig> client_config,
           varo::Clock& client_clock = varo::real_clock(), std::optional<Impairments> client_sends = std::nullopt)
      : client_config_(std::move(client_config)) {
    server_io->start(ctx.get_executor(), client_io->port(), LoopbackUdpIo::client_synthetic());
    client_io->start(ctx.get_executor(), server_io->port(), LoopbackUdpIo::host_synthetic());
    server.emplace(ctx.get_executor(), server_io);
    std::shared_ptr<PacketIo> client_packets = client_io;
    if (client_sends) client_packets = std::make_shared<ImpairedIo>(ctx.get_executor(), client_io, *client_sends);
    client.emplace(ctx.get_executor(), client_packets, client_clock);
    server->serve(std::move(server_config));
  }
  ~QuicPair() {
    client_conn.reset();
    server_conn.reset();
    drain(ctx, client, *client_io);
    drain(ctx, server, *server_io);
  }
  QuicPair(const QuicPair&) = delete;
  QuicPair& operator=(const QuicPair&) = delete;

  // The handshake and the server's accept; false when either did not finish within 10 s.
  [[nodiscard]] bool connect() {
    auto connected = run(client->connect(LoopbackUdpIo::host_synthetic(), client_config_));
    if (!connected || !connected->ok()) return false;
    client_conn = **connected;
    auto accepted = run(server->accept());
    if (!accepted || !accepted->ok()) return false;
    server_conn = **accepted;
    return true;
  }

  template <class T>
  std::optional<T> run(quic::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return run_on(ctx, std::move(task), limit);
  }

  boost::asio::io_context ctx;
  std::shared_ptr<LoopbackUdpIo> server_io = std::make_shared<LoopbackUdpIo>();
  std::shared_ptr<LoopbackUdpIo> client_io = std::make_shared<LoopbackUdpIo>();
  std::optional<quic::Endpoint> server, client;
  std::shared_ptr<quic::Connection> client_conn, server_conn;

 private:
  std::shared_ptr<TlsConfig> client_config_;
};

}  // namespace varolink::testing
