// The UDP multiplexer: one link socket carries the QUIC packets of every paired link, the path
// probes, the STUN queries of gathering and, when no direct path works, QUIC packets that go
// through the signalling service. The QUIC endpoint sees it only as `PacketIo`, each link only
// by its synthetic address, so a link's path can move without the endpoint noticing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "base/error.h"
#include "link/net/addr.h"
#include "link/net/packet_io.h"
#include "link/net/path.h"
#include "link/net/relay_peer.h"
#include "link/net/stun.h"

namespace varolink {

// One probe handed to a path task: its source and the 33 bytes.
struct ProbeEntry {
  SocketAddress from;
  path::ProbePacket bytes;
};

// The relay queue (owner's end packs its packets into relay frames per peer) and a path
// task's probe queue. The Mux only offers to them, never waits: a full queue drops.
using RelayQueue = varo::Channel<RelayPacket>;
using ProbeQueue = varo::Channel<ProbeEntry>;
inline constexpr size_t kRelayQueueSize = 2048;
inline constexpr size_t kProbeQueueSize = 256;

// Synthetic addresses, all in the discard prefix 100::/64 with port 1.
SocketAddress mux_local_address();          // [100::]:1, the endpoint's own
SocketAddress client_link_address();        // [100::1]:1, a client's one link
SocketAddress host_link_address(uint64_t n);  // [100::n]:1, a host's n-th link

class Mux;

// One paired link inside a Mux. Shared by the Mux's tables, the owner and the path task.
class MuxLink {
 public:
  explicit MuxLink(SocketAddress quic_address) : quic_address_(quic_address) {}
  MuxLink(const MuxLink&) = delete;
  MuxLink& operator=(const MuxLink&) = delete;

  const SocketAddress& quic_address() const { return quic_address_; }

  // The chosen direct path.
  std::optional<SocketAddress> direct() const;
  // Stores the chosen path, clears relay_too (returning its old value) and, for an address,
  // lets QUIC packets from it reach this link (`Mux::learn_address`).
  bool set_direct(Mux& mux, std::optional<SocketAddress> address);

  // While set, every QUIC segment sent directly is also queued for the relay.
  bool relay_too() const { return relay_too_.load(); }
  void set_relay_too(bool on) { relay_too_.store(on); }

  std::optional<RelayPeer> relay() const;
  // The peer's addresses that answered this side's probes, oldest first.
  std::vector<SocketAddress> addresses() const;
  std::optional<path::ProbeId> probe_id() const;

 private:
  friend class Mux;
  const SocketAddress quic_address_;
  mutable std::mutex addresses_mu_;
  std::vector<SocketAddress> addresses_;
  mutable std::mutex probe_mu_;
  std::optional<ProbeQueue> probe_sender_;
  std::optional<path::ProbeId> probe_id_;
  mutable std::mutex direct_mu_;
  std::optional<SocketAddress> direct_;
  mutable std::mutex relay_mu_;
  std::optional<RelayPeer> relay_;
  std::atomic<bool> relay_too_{false};
};

class Mux final : public PacketIo, public std::enable_shared_from_this<Mux> {
 public:
  static constexpr size_t kReceiveQueue = 4096;
  static constexpr size_t kMaxAddresses = 16;
  static constexpr std::chrono::milliseconds kStunAttemptWait{1200};

  // Takes the link socket (from `addr::bind_link_socket`), or none to run relay-only. With a
  // socket it is made non-blocking and registered with `executor`, and the receive loop starts;
  // the socket is closed on failure and when the Mux goes.
  // `clock` times the STUN attempts and must outlive the Mux.
  static varo::Result<std::shared_ptr<Mux>> bind(varo::Executor executor, std::optional<int> socket,
                                                 RelayQueue relay_out, varo::Clock& clock = varo::real_clock());

  ~Mux() override;
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Stops the receive loop; tables and queues stay until the last reference goes.
  void close();
  bool closed() const { return stop_.load(); }
  bool has_socket() const;
  // The socket's bound port as the system reports it; none without a socket.
  std::optional<uint16_t> local_port() const;
  // "Mux { local: [100::]:1 }"
  std::string debug_text() const;

  void add_link(const std::shared_ptr<MuxLink>& link);
  void remove_link(const std::shared_ptr<MuxLink>& link);
  void set_relay_peer(const std::shared_ptr<MuxLink>& link, std::optional<RelayPeer> route);
  void attach_path(const std::shared_ptr<MuxLink>& link, path::ProbeId id, ProbeQueue probes);
  void learn_address(MuxLink& link, const SocketAddress& address);

  // A run of relay records (16-bit big-endian length, then that many bytes) from `from`.
  void deliver_relayed(const RelayPeer& from, std::span<const uint8_t> payload);
  // Best-effort send of one datagram to a real address (probes and answers).
  void send_raw(const SocketAddress& to, std::span<const uint8_t> bytes);
  // Hands one received datagram to its owner: STUN answer, probe or QUIC, in that order.
  void dispatch(const SocketAddress& from, std::span<const uint8_t> data);
  // The same, but QUIC packets are added to `quic_batch` (when given) for one hand-over.
  void dispatch(const SocketAddress& from, std::span<const uint8_t> data, std::vector<ReceivedPacket>* quic_batch);

  // One STUN Binding transaction with `server` over the link socket: at most two requests,
  // 1.2 s apart; the mapped address (unmapped to plain IPv4) or none.
  varo::awaitable<std::optional<SocketAddress>> stun_query(SocketAddress server);

  // PacketIo, as the QUIC endpoint drives it.
  SocketAddress local_address() const override { return mux_local_address(); }
  SendStatus try_send(const SocketAddress& to, std::span<const uint8_t> contents,
                      std::optional<size_t> segment_size = std::nullopt) override;
  // With a direct path and no relay copy: one sendmmsg for the run.
  SendStatus try_send_many(const SocketAddress& to, std::span<const std::span<const uint8_t>> packets,
                           size_t& sent) override;
  void wake_when_writable(std::function<void()> waker) override;
  std::optional<ReceivedPacket> try_receive() override;
  size_t try_receive_many(std::vector<ReceivedPacket>& out, size_t max) override;
  void wake_when_readable(std::function<void()> waker) override;

  struct LinkSocket;

 private:
  Mux(varo::Executor executor, RelayQueue relay_out, varo::Clock& clock);
  std::shared_ptr<LinkSocket> socket() const;
  void offer_received(const SocketAddress& quic_address, std::span<const uint8_t> data);
  void offer_received_many(std::vector<ReceivedPacket>& packets);
  void complete_stun(const stun::TransactionId& id, const SocketAddress& from, std::span<const uint8_t> data);
  static varo::awaitable<void> run_receive_loop(std::shared_ptr<LinkSocket> sock, std::weak_ptr<Mux> weak,
                                                varo::Clock* clock);

  varo::Executor executor_;
  RelayQueue relay_out_;
  varo::Clock* clock_;
  std::atomic<bool> stop_{false};

  mutable std::shared_mutex socket_mu_;
  std::shared_ptr<LinkSocket> socket_;

  std::mutex inbox_mu_;
  std::deque<ReceivedPacket> inbox_;
  std::function<void()> read_waker_;

  mutable std::shared_mutex links_mu_;
  std::unordered_map<SocketAddress, std::shared_ptr<MuxLink>, SocketAddressHash> links_;
  mutable std::shared_mutex routes_mu_;
  std::map<RelayPeer, std::shared_ptr<MuxLink>> routes_;
  mutable std::shared_mutex by_address_mu_;
  std::unordered_map<SocketAddress, std::shared_ptr<MuxLink>, SocketAddressHash> by_address_;
  mutable std::shared_mutex by_probe_id_mu_;
  std::map<path::ProbeId, std::shared_ptr<MuxLink>> by_probe_id_;

  std::mutex stun_mu_;
  struct StunPending {
    SocketAddress server;
    varo::Channel<SocketAddress> reply;  // one value, or closed without one
    uint64_t query;  // which query owns the entry
  };
  std::map<stun::TransactionId, StunPending> stun_pending_;
  uint64_t next_query_ = 0;
};

}  // namespace varolink
