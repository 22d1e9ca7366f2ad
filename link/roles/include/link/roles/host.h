// The host's link object: its paired devices, the room members it admits or refuses by their
// signed hellos, the pairing window, and the status and events it reports to the host run.
#pragma once

#include "base/async.h"
#include "base/clock.h"
#include "link/identity/device_id.h"
#include "link/net/gather.h"
#include "link/roles/pairing_window.h"
#include "link/path/path_task.h"
#include "link/net/relay_peer.h"
#include "link/roles/replay_guard.h"
#include "link/identity/identity.h"
#include "link/identity/secret.h"
#include "link/identity/bytes.h"
#include "link/identity/wire.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace varolink {

class Mux;
class MuxLink;
class LinkSession;
class ServiceError;
class ServiceSocket;
struct SocketEnd;
class TlsConfig;
namespace quic {
class Connection;
class Endpoint;
}
namespace signal {
class Url;
}

using PairedList = std::vector<std::pair<std::string, std::string>>;

struct FrameQueueLimits {
  std::uint64_t frames = 30;
  std::uint64_t bytes = 4194304;
};

struct HostConfig {
  std::string service_url;
  Bytes secret;
  std::string name;
  PairedList paired;
  bool allow_loopback = false;
  bool force_relay = false;
  bool auto_approve_pairing = false;
  std::optional<FrameQueueLimits> frame_queue;
  std::optional<std::chrono::nanoseconds> pairing_window;           // 600 s when absent
  std::optional<std::chrono::nanoseconds> path_time_limit;  // path tasks offer candidates again after it; 15 s when absent
  std::optional<std::chrono::nanoseconds> pairing_request_timeout;  // 60 s when absent
  bool loopback_only = false;
  // The waits the host keeps on its own; tests shorten them.
  std::chrono::nanoseconds joiner_wait = std::chrono::seconds(5);
  std::chrono::nanoseconds device_wait = std::chrono::seconds(30);
  std::chrono::nanoseconds control_wait = std::chrono::seconds(15);
  std::chrono::nanoseconds connect_wait = std::chrono::seconds(15);
  // Where the host reads time and sleeps; the process's real clock when absent.
  varo::Clock* clock = nullptr;
};

struct HostStatus {
  std::optional<std::string> service_error;
  std::uint32_t sessions = 0;
  bool service_connected = false;
  bool pairing_open = false;
  friend bool operator==(const HostStatus&, const HostStatus&) = default;
};

struct HostEvent {
  struct Status {
    HostStatus status;
  };
  struct PairingRequest {
    std::string device_id;
    std::string name;
    std::string code;
  };
  struct PairingEnded {
    std::string device_id;
  };
  struct Paired {
    std::string device_id;
    std::string name;
  };
  struct Session {
    std::shared_ptr<LinkSession> session;
  };
  std::variant<Status, PairingRequest, PairingEnded, Paired, Session> body;

  template <class T>
  const T* get() const { return std::get_if<T>(&body); }
};

// The peer's cands, or a resend request when the device rejoined its room.
using CandItem = path::Incoming;

// One device admitted by a hello.
struct DeviceLink {
  DeviceLink(std::string name, std::shared_ptr<MuxLink> mux_link, varo::Channel<CandItem> cand_queue,
             DeviceId device, bool pairing, wire::PeerNumber relay);
  DeviceLink(const DeviceLink&) = delete;
  DeviceLink& operator=(const DeviceLink&) = delete;

  std::optional<wire::PeerNumber> relay_peer() const;
  void set_relay_peer(std::optional<wire::PeerNumber> peer);
  std::optional<varo::Channel<CandItem>> take_cand_queue_rx();
  std::shared_ptr<quic::Connection> connection() const;
  void set_connection(std::shared_ptr<quic::Connection> connection);
  // Closes the link's connection, when it has one, with an application close code.
  void close_connection(std::uint64_t code, const std::string& reason) const;

  const std::string name;
  const std::shared_ptr<MuxLink> mux_link;
  varo::Channel<CandItem> cand_queue;
  const DeviceId device;
  const bool pairing;
  std::atomic<bool> handshaking{false};
  // Numbers the QUIC attempts on this link, so a late connection of an attempt that ran out of
  // time is dropped rather than handshaken.
  std::atomic<std::uint64_t> attempt{0};
  std::atomic<std::uint64_t> settled{0};  // the last attempt that arrived, failed or ran out
  // True for the one caller that settles the current attempt.
  bool settle() {
    std::uint64_t n = attempt.load();
    std::uint64_t before = n - 1;
    return n != 0 && settled.compare_exchange_strong(before, n);
  }

 private:
  mutable std::mutex cand_mu_;
  std::optional<varo::Channel<CandItem>> cand_queue_rx_;
  mutable std::mutex conn_mu_;
  std::shared_ptr<quic::Connection> connection_;
  mutable std::mutex relay_mu_;
  std::optional<wire::PeerNumber> relay_;
};

struct HostState {
  std::vector<std::shared_ptr<DeviceLink>> links;
  std::optional<std::string> service_error;
  std::optional<PairingWindow> pairing;
  std::optional<HostStatus> published;
  std::map<DeviceId, std::string> paired;
  std::map<wire::PeerNumber, bool> joiners;
  ReplayGuard replay;
  std::uint64_t pairing_token = 0;
  std::uint64_t next_link = 1;
  std::uint32_t sessions = 0;
  bool service_connected = false;
  bool stopped = false;
};

namespace host {

// The first 4 bytes of a device id as 8 hex digits, as log lines name devices.
std::string id8(const DeviceId& device);

// A failed service connection as the log shows it: Refused { status: 429, code: "room_full" },
// Unreachable("..."), TimedOut.
std::string service_error_debug(const ServiceError& error);

}  // namespace host

// The parts of a host that its start makes before any state: the identity, the multiplexer and
// the runtime it runs on. Tests assemble a host from them without the service and the endpoint.
struct HostParts {
  varo::Executor executor;
  std::shared_ptr<Identity> identity;
  std::shared_ptr<Mux> mux;
};

class Host : public std::enable_shared_from_this<Host> {
 public:
  // The object with its state, before any task runs; `service_text` is the configured service
  // address trimmed. The first Status event is sent by update_state.
  static std::pair<std::shared_ptr<Host>, varo::Channel<HostEvent>> assemble(HostConfig config, HostParts parts);

  // Makes the identity, the multiplexer and candidate gathering, then starts the service task.
  // The errors of the identity and the service address come back unchanged; a socket or
  // multiplexer that cannot be made is Invalid "I/O: ...".
  static LinkResult<std::pair<std::shared_ptr<Host>, varo::Channel<HostEvent>>> start(varo::Executor executor,
                                                                                      HostConfig config);
  // Closes every session and stops the host 250 ms later; returns at once; once only.
  void shutdown();

  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host();

  HostStatus status() const;
  void set_paired(const PairedList& paired);
  void set_asleep(bool asleep);

  // Opens a new window (the configured length, or `length` when given) and gives its link.
  std::string open_pairing(std::optional<std::chrono::nanoseconds> length = std::nullopt);
  void close_pairing();
  void approve_pairing(std::string_view device_id);
  void deny_pairing(std::string_view device_id);

  // One text frame from the service (join, leave, msg; anything else is logged and dropped).
  void handle_frame(std::string_view text);
  // A signed hello from room member `peer`.
  void handle_hello(const wire::PeerNumber& peer, const wire::Hello& hello);
  // Under the lock (which a contested pairing releases): answers the hello with the reason
  // and lets the peer go.
  void reject_hello_locked(std::unique_lock<std::mutex>& lk, const wire::PeerNumber& peer,
                           const wire::CheckedHello& h, wire::RejectReason reason);
  // Under the lock: a device back on a new relay peer for the session it still has, once the
  // session's old relay peer has left the room.
  void rejoin_locked(const wire::PeerNumber& peer, const wire::CheckedHello& h);
  // The room's bookkeeping after the service connection ended.
  void forget_room();
  void kick_unaccepted(const wire::PeerNumber& peer);

  // Recomputes the status and sends it as an event when it changed. Never with the lock held.
  void update_state();

  static std::map<DeviceId, std::string> load_paired(const PairedList& paired);

  const DeviceId& device_id() const { return identity_->device_id(); }
  const std::string& name() const { return name_; }
  varo::Channel<std::string>& outbox() { return outbox_; }

  // For tests and the handshake: a copy of the links under the lock.
  std::vector<std::shared_ptr<DeviceLink>> links() const;
  bool has_pending_request() const;

 private:
  Host(HostConfig config, HostParts parts);

  HostStatus compute_status_locked() const;
  void send_event(HostEvent event);
  void send_reject(const std::optional<PendingPairing>& pending, wire::RejectReason reason);
  void reply(const wire::PeerNumber& peer, const wire::Signal& signal);
  void kick(const wire::PeerNumber& peer);
  void drop_link_locked(const std::shared_ptr<DeviceLink>& link);
  std::shared_ptr<DeviceLink> live_link_locked(const DeviceId& device) const;
  std::vector<std::shared_ptr<DeviceLink>> links_of_peer_locked(const wire::PeerNumber& peer) const;
  bool claimant_linked_locked() const;
  void session_for_device_locked(const wire::PeerNumber& peer, const DeviceId& device, const std::string& name,
                                 bool pairing, const std::array<std::uint8_t, 16>& nonce);
  void unroute_locked(const std::shared_ptr<DeviceLink>& link);
  void withdraw_request_locked();
  bool kick_rule_locked(const wire::PeerNumber& peer) const;

  varo::awaitable<void> kick_joiner(wire::PeerNumber peer);
  varo::awaitable<void> device_timer(std::shared_ptr<DeviceLink> link);
  varo::awaitable<void> pairing_window_task(std::chrono::nanoseconds length, std::uint64_t token);
  varo::awaitable<void> pairing_request_timeout(std::array<std::uint8_t, 16> nonce);
  // Runs a coroutine of the host on its executor, the host kept alive until the coroutine ends.
  void spawn_detached(varo::awaitable<void> body);
  varo::awaitable<void> run_service(varo::Channel<RelayPacket> relay_out);
  varo::awaitable<void> close_on_sleep(varo::Watch<bool> closing);
  // Waits while the computer sleeps: false when the host stops meanwhile.
  varo::awaitable<bool> sleep_through(varo::Watch<bool>::Reader& asleep, varo::Watch<bool>::Reader& stop);
  // Logs why the service could not be reached and gives the wait before the next attempt.
  std::chrono::nanoseconds service_unreachable(const ServiceError& e, std::uint64_t& attempt);
  // Serves the room on a connected socket until the socket ends.
  varo::awaitable<SocketEnd> serve_room(ServiceSocket socket, varo::Channel<RelayPacket>& relay_out);
  varo::awaitable<void> wait_stopped();

  std::shared_ptr<DeviceLink> link_by_address_locked(const SocketAddress& from) const;
  void serve_endpoint();
  varo::awaitable<void> accept_loop();
  static varo::awaitable<std::optional<std::int64_t>> accept_control_stream(std::shared_ptr<quic::Connection> connection);
  varo::awaitable<void> handshake(std::shared_ptr<DeviceLink> link, std::shared_ptr<quic::Connection> connection);
  void handshake_failed(const std::shared_ptr<DeviceLink>& link, const std::string& reason);
  // Under the lock: pairs a claimant or checks the pairing, and replaces an older link of the
  // device. False once the connection is closed with the reason.
  bool admit_session(const std::shared_ptr<DeviceLink>& link, const std::shared_ptr<quic::Connection>& connection);
  // Starts the path task and the link session on an admitted connection with its keys.
  void start_session(const std::shared_ptr<DeviceLink>& link, const std::shared_ptr<quic::Connection>& connection,
                     quic::StreamId control, const PathKeys& keys);
  varo::awaitable<void> connect_deadline(std::shared_ptr<DeviceLink> link, std::uint64_t attempt);
  void session_ended(const std::shared_ptr<DeviceLink>& link);
  varo::awaitable<void> link_cleanup(std::shared_ptr<DeviceLink> link);
  static void forward_signal(const std::weak_ptr<Host>& host, const std::weak_ptr<DeviceLink>& link,
                             wire::Signal signal);

  varo::Executor executor_;
  varo::Clock& clock_;
  std::shared_ptr<Identity> identity_;
  std::shared_ptr<Mux> mux_;
  std::string service_text_;
  std::string name_;
  bool auto_approve_pairing_;
  std::chrono::nanoseconds pairing_window_;
  std::chrono::nanoseconds pairing_request_timeout_;
  std::chrono::nanoseconds joiner_wait_;
  std::chrono::nanoseconds device_wait_;
  varo::Channel<HostEvent> events_;
  varo::Channel<std::string> outbox_;
  varo::Watch<bool> asleep_{false};
  varo::Watch<bool> stop_{false};
  std::shared_ptr<signal::Url> service_url_;
  varo::Watch<gather::Candidates> gather_;
  std::shared_ptr<quic::Endpoint> endpoint_;
  bool allow_loopback_;
  bool force_relay_;
  std::chrono::nanoseconds path_time_limit_;
  std::chrono::nanoseconds control_wait_;
  std::chrono::nanoseconds connect_wait_;
  FrameQueueLimits frame_queue_;

  mutable std::mutex mu_;
  HostState state_;
};

}  // namespace varolink
