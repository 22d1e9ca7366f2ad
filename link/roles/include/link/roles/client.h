// The client's side of the link: joining a host's room with a signed hello, opening the QUIC
// session to the host through the service's relay, and the loop that keeps the service
// connection (relay, candidates, room membership) for the session's life.
//
//   ConnectOptions o;
//   o.service_url = entry.service_url; o.host_id = entry.host_id;
//   o.identity_secret = secret; o.name = "Laptop";
//   auto session = co_await dial::connect(std::move(o));   // LinkResult<shared_ptr<LinkSession>>
//   if (!session) show(session.error().text());
#pragma once

#include "base/async.h"
#include "base/clock.h"
#include "link/identity/device_id.h"
#include "link/identity/error.h"
#include "link/path/path_task.h"
#include "link/net/relay_peer.h"
#include "link/signal/service_socket.h"
#include "link/signal/signal.h"
#include "link/identity/secret.h"
#include "link/identity/bytes.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace varolink {

class Identity;
class EndNote;
class LinkSession;
class Mux;
class MuxLink;
namespace quic {
class Connection;
class Endpoint;
struct CloseCause;
}  // namespace quic
namespace pairing {
struct PairLink;
}

// What `dial::connect` is given.
struct ConnectOptions {
  std::string service_url;           // any form signal::check_service_url accepts
  Bytes identity_secret;             // this device's 32-byte identity secret
  std::string name;                  // this device's name as the host is to see it
  std::string host_id;               // the host's DeviceId in hex; white space around it is ignored
  std::optional<Bytes> pairing_secret;  // only when pairing: the link's 16-byte secret
  // How long the path task waits, while no direct path answers, before it offers this side's
  // candidates again; 15 s when absent.
  std::optional<std::chrono::nanoseconds> path_span;
  bool loopback_only = false;   // gathering offers the loopback candidate alone
  bool allow_loopback = false;  // gathering also offers a loopback candidate
  bool relay_only = false;      // no UDP socket: every packet goes through the service
  // Where the connect and its link loop read time and sleep; the real clock when absent.
  varo::Clock* clock = nullptr;
};

// What joining the host's room needs; the link loop keeps a copy to join again.
struct JoinArgs {
  std::string name;  // cut to at most 64 bytes on a character boundary
  signal::Url room_url;
  std::shared_ptr<const Identity> identity;
  DeviceId host_id;
  std::optional<crypto::Secret<16>> pairing_secret;
};

// A QUIC connection handed over once, as soon as it is established.
class ConnectionCell {
 public:
  // False when the cell already holds one (which then stays).
  bool set(std::shared_ptr<quic::Connection> connection);
  std::shared_ptr<quic::Connection> get() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<quic::Connection> connection_;
};

// The client's link resources, owned by its LinkSession for the session's life. Once the
// session's connection has ended, `session_ended` releases them a second later (the link loop,
// the gatherer and the path task end); dropped without that call, they are released at once.
class ClientLink : public std::enable_shared_from_this<ClientLink> {
 public:
  static constexpr std::chrono::seconds kReleaseDelay{1};

  ClientLink(varo::Executor executor, varo::Watch<bool> stop, std::shared_ptr<Mux> mux,
             std::shared_ptr<quic::Endpoint> endpoint, varo::Clock& clock);
  ~ClientLink();
  ClientLink(const ClientLink&) = delete;
  ClientLink& operator=(const ClientLink&) = delete;

  // The session's end hook: spawns the release and returns at once; once only.
  void session_ended();

 private:
  static varo::awaitable<void> release_later(std::shared_ptr<ClientLink> self);

  varo::Executor executor_;
  varo::Watch<bool> stop_;
  std::shared_ptr<Mux> mux_;
  std::shared_ptr<quic::Endpoint> endpoint_;
  varo::Clock* clock_;
  std::mutex mu_;
  bool released_ = false;
};

// What the link loop is given; the loop owns it for its life.
struct LinkLoop {
  JoinArgs join_args;
  ServiceSocket socket;  // open, past the welcome
  std::shared_ptr<Mux> mux;
  std::shared_ptr<MuxLink> mux_link;
  varo::Channel<path::Incoming> path_signals{32};  // the loop's end: it only offers, never waits
  std::shared_ptr<ConnectionCell> connection_cell = std::make_shared<ConnectionCell>();
  std::shared_ptr<EndNote> end_reason_cell;
  varo::Channel<RelayPacket> relay_out{varo::Channel<RelayPacket>()};
  varo::Channel<std::string> text_out{varo::Channel<std::string>()};
  varo::Watch<bool> stop{false};  // true, or closed, ends the loop
  varo::Clock* clock = &varo::real_clock();
};

}  // namespace varolink

namespace varolink::dial {

inline constexpr std::chrono::seconds kHelloLimit{10};
inline constexpr std::chrono::seconds kPairingHelloLimit{75};
inline constexpr std::chrono::seconds kConnectLimit{15};
inline constexpr unsigned kEvictionRetries = 4;
inline constexpr std::size_t kPathSignals = 32;
inline constexpr std::string_view kEvicted = "evicted by the service (4002)";

// Turns what the client knows about a host into a live session: the hello through the host's
// room, then QUIC over the relay with the host's DeviceId pinned. Runs on the caller's executor.
varo::awaitable<LinkResult<std::shared_ptr<LinkSession>>> connect(ConnectOptions options);

// The options for pairing through a parsed pairing link.
ConnectOptions pairing_options(const pairing::PairLink& link, Bytes identity_secret, std::string name);

// The six-digit code shown while pairing through `link`, to compare with the host's.
LinkResult<std::string> pair_code_for_link(std::string_view link, ByteView identity_secret);

// The longest prefix of at most 64 bytes that ends on a character boundary.
std::string cut_name(std::string_view name);

// Opens the room's socket (10 s) and exchanges the hello (10 s, or 75 s for a pairing hello):
// the open socket and the host's cleaned name.
varo::awaitable<LinkResult<std::pair<ServiceSocket, std::string>>> join_room(const JoinArgs& args, bool resume,
                                                                            varo::Clock& clock = varo::real_clock());
// Waits for "joined", sends the signed hello and waits for a welcome or reject that passes
// the check; the socket is borrowed. No time limit of its own.
varo::awaitable<LinkResult<std::string>> exchange_hello(ServiceSocket& socket, const JoinArgs& args, bool resume,
                                                        varo::Clock& clock = varo::real_clock());

// The path task's way to the host: one msg frame onto `text_out`; dropped when it is closed.
void queue_signal(varo::Channel<std::string>& text_out, const wire::Signal& signal);

// The link errors of a service close during the hello and of a failed QUIC connection.
LinkError service_close_error(std::optional<std::uint16_t> code);
LinkError describe_tls_error(const quic::CloseCause& cause);
// The name of a QUIC transport error code (RFC 9000): "PROTOCOL_VIOLATION", "CRYPTO_ERROR".
std::string transport_error_name(std::uint64_t code);

// Keeps the service connection for the session's life: relays, candidates and rejoins after a
// lost socket, until stopped, the session's connection has ended (nothing is rejoined then) or
// the host says it has no session for this device any more.
varo::awaitable<void> run_link_loop(LinkLoop loop);

}  // namespace varolink::dial
