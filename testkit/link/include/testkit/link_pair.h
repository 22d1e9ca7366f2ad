// Two ends of a LinkSession for tests: one QUIC endpoint each over a loopback UDP socket
// (optionally behind an impaired packet path), the handshake the host and client sides do
// before they hand the connection to the session, and stand-ins for those sides' end actions.
#pragma once

#include <cerrno>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "base/async.h"
#include "base/log.h"
#include "testkit/fork.h"
#include "testkit/loopback_udp_io.h"
#include "link/identity/identity.h"
#include "link/quic/identity_tls.h"
#include "link/net/impaired_io.h"
#include "link/quic/quic.h"
#include "link/session/session.h"

namespace varolink::testing {

using namespace std::chrono_literals;

using ForkedEnd = varo::testkit::Forked;
using varo::testkit::say;


inline std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Stands in for the host side's end action: it logs as the host does and counts its calls.
struct FakeHostSide {
  std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);
  std::function<void()> end_action(const std::string& peer_id) {
    return [ended = ended, id = peer_id.substr(0, 8)] {
      VARO_INFO("varolink::host", "session with {} ended", id);
      ++*ended;
    };
  }
};

// Stands in for the client side: its end action (which would close the client's Mux a little
// later) is counted, and its link loop's giving up on the host is `give_up`.
struct FakeClientSide {
  std::shared_ptr<EndNote> note = std::make_shared<EndNote>();
  std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);
  std::function<void()> end_action() {
    return [ended = ended] { ++*ended; };
  }
  void give_up(LinkSession& session) {
    note->set("timed_out");
    session.close(CloseCode::Error, "the host ended the session");
  }
};

struct Devices {
  Identity host = Identity::generate();
  Identity client = Identity::generate();

  std::shared_ptr<TlsConfig> host_config(std::chrono::milliseconds idle = 20s) const {
    auto c = identity::server_tls_config(host, client.device_id());
    if (!c) std::abort();
    shorten(**c, idle);
    return *c;
  }
  std::shared_ptr<TlsConfig> client_config(std::chrono::milliseconds idle = 20s) const {
    auto c = identity::client_tls_config(client, host.device_id());
    if (!c) std::abort();
    shorten(**c, idle);
    return *c;
  }

 private:
  static void shorten(TlsConfig& c, std::chrono::milliseconds idle) {
    c.transport.idle_timeout = idle;
    if (idle < 20s) c.transport.keep_alive = idle / 4;
  }
};

// Runs `a` on the runtime for at most `limit`; none when it did not finish in time.
template <class T>
std::optional<T> run_for(varo::Runtime& rt, varo::awaitable<T> a, std::chrono::milliseconds limit = 15s) {
  auto raced = rt.block_on(varo::race(std::move(a), varo::real_clock().sleep_for(limit)));
  if (raced.index() != 0) return std::nullopt;
  return std::move(std::get<0>(raced));
}

// Opens the client's control stream on `c` and writes its opening byte; none on any failure.
inline std::optional<quic::StreamId> open_control_stream(varo::Runtime& rt,
                                                         const std::shared_ptr<quic::Connection>& c) {
  auto stream = run_for(rt, c->open_bidi());
  if (!stream || !*stream) return std::nullopt;
  auto written = run_for(rt, c->write(**stream, ByteView(&LinkSession::kControlStreamMarker, 1)));
  if (!written || !*written) return std::nullopt;
  return **stream;
}

// One end of a session. Build it after a fork: it starts the runtime's threads.
class SessionEnd {
 public:
  SessionEnd() = default;
  ~SessionEnd() {
    // The endpoint keeps a closed connection through its draining period (a few round trips);
    // dropped before that, the two keep each other alive.
    if (session && session->connection()->close_cause()) std::this_thread::sleep_for(300ms);
    inbox.reset();
    session.reset();
    endpoint.reset();
    impaired.reset();
    udp_.reset();  // its socket belongs to the runtime's context
    rt.stop();
  }
  SessionEnd(const SessionEnd&) = delete;
  SessionEnd& operator=(const SessionEnd&) = delete;

  // Serves on `udp` (whose peer is learnt from the first packet). The end keeps the socket:
  // pass the only reference, so the socket goes before the runtime does.
  void serve(std::shared_ptr<LoopbackUdpIo> udp, std::shared_ptr<TlsConfig> config,
             std::optional<Impairments> impair = std::nullopt) {
    udp->start(rt.executor(), std::nullopt, LoopbackUdpIo::client_synthetic());
    endpoint = std::make_unique<quic::Endpoint>(rt.executor(), io_over(udp, impair));
    endpoint->serve(std::move(config));
  }

  // Accepts the next connection, reads the client's marker byte and starts the host's session.
  bool accept(std::uint64_t max_frames = 30, std::uint64_t max_bytes = 4194304) {
    auto conn = run_for(rt, endpoint->accept());
    if (!conn || !*conn) return false;
    auto c = **conn;
    auto stream = run_for(rt, c->accept_bidi());
    if (!stream || !*stream) return false;
    std::uint8_t marker = 0;
    auto read = run_for(rt, c->read_exact(**stream, std::span<std::uint8_t>(&marker, 1)));
    if (!read || !*read || marker != LinkSession::kControlStreamMarker) return false;
    SessionSetup setup;
    setup.connection = c;
    setup.control_stream = **stream;
    setup.peer_id = identity::peer_device_id(*c)->hex();
    setup.peer_name = "test client";
    setup.path = path;
    host_side = FakeHostSide{};
    setup.on_end = host_side.end_action(setup.peer_id);
    setup.max_frames = max_frames;
    setup.max_bytes = max_bytes;
    setup.sends_frames = true;
    start(std::move(setup));
    return true;
  }

  // Connects to the host at `host_port` (or over the same socket again) and starts the
  // client's session.
  bool connect(std::shared_ptr<LoopbackUdpIo> udp, std::uint16_t host_port, std::shared_ptr<TlsConfig> config,
               std::optional<Impairments> impair = std::nullopt) {
    udp->start(rt.executor(), host_port, LoopbackUdpIo::host_synthetic());
    endpoint = std::make_unique<quic::Endpoint>(rt.executor(), io_over(udp, impair));
    client_config = std::move(config);
    return reconnect();
  }
  bool reconnect() {
    auto conn = run_for(rt, endpoint->connect(LoopbackUdpIo::host_synthetic(), client_config));
    if (!conn || !*conn) return false;
    auto c = **conn;
    auto stream = open_control_stream(rt, c);
    if (!stream) return false;
    client_side = FakeClientSide{};
    SessionSetup setup;
    setup.connection = c;
    setup.control_stream = *stream;
    setup.peer_id = identity::peer_device_id(*c)->hex();
    setup.peer_name = "test host";
    setup.path = path;
    setup.end_note = client_side.note;
    setup.on_end = client_side.end_action();
    setup.sends_frames = false;
    start(std::move(setup));
    return true;
  }

  // The next inbox item within `limit`.
  std::optional<Inbound> next(std::chrono::milliseconds limit = 15s) { return inbox->receive_blocking_for(limit); }

  // Items until one of kind T arrives (the others are dropped); none when the time ran out.
  template <class T>
  std::optional<T> next_of(std::chrono::milliseconds limit = 15s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto item = next(left);
      if (!item) return std::nullopt;
      if (auto* hit = std::get_if<T>(&item->item)) return std::move(*hit);
    }
  }

  LinkResult<void> send_control(std::string_view text) {
    Bytes bytes(text.begin(), text.end());
    auto r = run_for(rt, session->send_control(bytes));
    if (!r) return LinkError::timed_out();
    return std::move(*r);
  }

  varo::Runtime rt{2, "varopane-link"};
  varo::Watch<PathKind> path{PathKind::Loopback};
  std::shared_ptr<ImpairedIo> impaired;
  std::unique_ptr<quic::Endpoint> endpoint;
  std::shared_ptr<TlsConfig> client_config;
  std::shared_ptr<LinkSession> session;
  std::optional<Inbox> inbox;
  quic::StreamId control_stream = 0;
  FakeHostSide host_side;
  FakeClientSide client_side;

 private:
  std::shared_ptr<PacketIo> io_over(std::shared_ptr<LoopbackUdpIo> udp, std::optional<Impairments> impair) {
    udp_ = udp;
    if (!impair) return udp;
    impaired = std::make_shared<ImpairedIo>(rt.executor(), udp, *impair, 7);
    return impaired;
  }
  std::shared_ptr<LoopbackUdpIo> udp_;
  void start(SessionSetup setup) {
    control_stream = setup.control_stream;
    inbox.reset();
    session = LinkSession::start(rt.executor(), std::move(setup));
    inbox = session->take_inbox();
  }
};

}  // namespace varolink::testing
