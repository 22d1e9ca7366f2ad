// Inside the link's QUIC: the stream, connection and endpoint behind the public facades, over
// ngtcp2 and GnuTLS. Private to quic*.cpp: only these files include ngtcp2.
//
// Everything that touches the library runs on the endpoint's strand: packets in, the write
// loop, timers, and the bodies of the public awaitables (which the facades run there). Stream
// reads and writes, accepting the peer's streams and datagrams run on the caller's thread
// instead, against queues under the connection's locks; the strand takes from them and gives
// back flow-control credit.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "identity_tls_native.h"
#include "quic_buffers.h"
#include "link/quic/identity_tls.h"
#include "link/quic/quic.h"
#include "link/identity/random.h"

namespace varolink::quic {

namespace asio = boost::asio;

inline constexpr const char* kTarget = "varolink::quic";
inline constexpr size_t kCidLength = 18;
inline constexpr size_t kChunk = 256 * 1024;       // largest piece of one stream write kept as one buffer
inline constexpr size_t kPacketsPerFlush = 64;     // then the strand serves others before going on
inline constexpr size_t kPacketsPerRead = 64;
inline constexpr size_t kTxSlot = 2048;            // room for one packet of a flush
inline constexpr uint64_t kDatagramMaxAgeNs = 500'000'000;  // a datagram not sent by then is stale
inline constexpr size_t kDatagramFrameOverhead = 3;          // type byte and a two-byte length
inline constexpr size_t kAeadTag = 16;
inline constexpr size_t kMaxPendingAccepts = 64;

using Strand = asio::strand<asio::any_io_executor>;

// A wake-up for coroutines on the strand: waiters re-check their condition after each wake.
// A timer that never expires on its own; cancelling it wakes every waiter.
class Notifier {
 public:
  explicit Notifier(const Strand& strand) : timer_(strand) {
    timer_.expires_at(std::chrono::steady_clock::time_point::max());
  }
  Task<void> wait() { co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable)); }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// True when the awaiting coroutine was asked to stop.
inline Task<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

inline std::string cid_key(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Connection IDs are longer than a string keeps without the heap: a packet's route is looked up
// by a view of its bytes.
struct CidHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};
inline std::string_view cid_view(const uint8_t* data, size_t len) {
  return std::string_view(reinterpret_cast<const char*>(data), len);
}

inline void fill_random(uint8_t* dest, size_t len) { crypto::fill_random(std::span<uint8_t>(dest, len)); }

// Bit 1 of a stream id marks a unidirectional stream, bit 0 one the server opened.
inline bool is_bidi(int64_t id) { return (id & 2) == 0; }

// One stream: its send and receive buffers and how it ended. Readers and writers on any
// thread reach the fields marked "stream lock" under the connection's stream lock; the rest
// belongs to the strand.
struct Stream {
  Stream(StreamId i, const Strand& strand) : id(i), rx_notify(strand) {}
  const StreamId id;
  SendBuffer tx;
  bool in_sendq = false;
  bool closed = false;
  bool credited = false;  // the peer got this stream's slot back before the library closed it
  std::optional<StreamEnd> end;
  Notifier rx_notify;  // end or close, for done()

  // stream lock
  ReceiveBuffer rx;
  bool rx_stopped = false;
  bool send_open = true;        // writes are still taken (no end queued, not reset or closed)
  uint64_t unread_credit = 0;   // bytes read whose flow-control credit the strand still owes
  bool end_read = false;        // the reader took the end; the strand still settles it
  bool in_settle = false;       // listed for the strand to settle
  uint64_t wake_at = 1;         // a waiting reader wants this many bytes (or the end) first
  varo::detail::Notifier readable;  // data, end, reset, stop or the connection's end
};

// Bytes a writer handed over, waiting for the strand to put them in the stream's send buffer.
struct WriteOffer {
  StreamId id;
  Bytes bytes;
  bool fin = false;
};

struct QueuedDatagram {
  Bytes data;
  uint64_t queued_at = 0;
  int tries = 0;
};

class EndpointImpl;

class ConnImpl : public std::enable_shared_from_this<ConnImpl> {
 public:
  enum class State { Handshaking, Open, Closing, Draining, Gone };
  size_t streams_held() const {  // any thread
    std::lock_guard lock(stream_mu_);
    return streams_.size();
  }

  ConnImpl(std::shared_ptr<EndpointImpl> endpoint, std::shared_ptr<const TlsConfig> config, bool client,
           SocketAddress peer);
  ~ConnImpl();

  // set-up; false when the connection could not be made (logged)
  bool init_client();
  bool init_server(const ngtcp2_pkt_hd& hd);

  void on_packet(const SocketAddress& from, ByteView data);
  void flush();
  void schedule_flush();
  void close_app(uint64_t code, std::string reason);
  void shut_down();
  // Ends the closing period at once and lets the library's state go: the endpoint's owner has
  // gone and nothing will be read for this connection any more.
  void drop_now() { finish(); }

  // bodies of the public awaitables (strand only)
  Task<varo::Result<StreamId>> open_stream(bool bidi);
  Task<StreamEnd> done(StreamId id);
  // Streams the peer opened, in order, from any thread (no turn on the strand).
  Task<varo::Result<StreamId>> accept_stream(bool bidi);

  // Stream reads and writes run on the caller's executor, from any thread: a read takes what
  // arrived under the stream lock and leaves the flow-control credit for the strand to give
  // back; a write hands its bytes over under the same lock (the strand takes them at once when
  // it is free and this thread runs its context) and waits only while the send window is full.
  Task<varo::Status> write(StreamId id, std::vector<Bytes> pieces, bool fin);
  Task<varo::Result<size_t>> read_some(StreamId id, std::span<uint8_t> out);
  Task<varo::Result<std::optional<Bytes>>> read_chunk(StreamId id, size_t max);
  // Fills `head`, then gathers the rest of the stream into one buffer; the reader is woken only
  // at the end (or when half the stream's window waits, so the peer never stalls on credit).
  // Fails once more than `max` bytes follow the head.
  Task<varo::Result<Bytes>> read_to_end(StreamId id, std::span<uint8_t> head, size_t max);
  // Hands bytes over without waiting, neither for the strand nor for room in the send window
  // (the caller bounds what it hands over); false when the stream takes no more writes.
  bool hand_over_now(StreamId id, std::vector<Bytes> pieces, bool fin);
  Task<CloseCause> wait_closed();
  Task<bool> wait_ready();
  varo::Result<Bytes> export_keying_material(const std::string& label, const Bytes& context, size_t size);
  void reset_stream(StreamId id, uint64_t code);
  void stop_stream(StreamId id, uint64_t code);

  // Datagrams cross threads under their own lock, so that neither end of a round trip waits for
  // a turn on the strand. From any thread: offer_datagram queues one for sending (the strand
  // takes it at once when it is free and this thread runs its context); take_datagram gives the
  // oldest received one; datagram_arrived moves on when one arrives or the connection ends.
  void offer_datagram(Bytes data);
  std::optional<Bytes> take_datagram();
  varo::detail::Notifier& datagram_arrived() { return dgram_arrived_; }
  varo::Error ended_error() const;

  // thread-safe reads
  bool ended() const { return ended_.load(); }
  std::optional<CloseCause> cause() const {
    std::lock_guard lock(info_mu_);
    return cause_;
  }
  RttFigures rtt() const {
    std::lock_guard lock(info_mu_);
    return rtt_;
  }
  Bytes peer_certificate() const {
    std::lock_guard lock(info_mu_);
    return peer_cert_;
  }
  std::string alpn() const {
    std::lock_guard lock(info_mu_);
    return alpn_;
  }
  size_t max_datagram() const { return max_datagram_.load(); }

  bool client() const { return client_; }
  const SocketAddress& peer() const { return peer_; }
  Strand& strand();
  bool ready() const { return ready_; }
  const std::unordered_set<std::string>& cids() const { return cids_; }
  TlsPeerCheck& peer_check() { return peer_check_; }

  // callbacks of the library
  static int on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t offset, const uint8_t* data,
                                 size_t len, void* user, void* stream_user);
  static int on_acked_stream_data(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user,
                                  void* stream_user);
  static int on_stream_open(ngtcp2_conn*, int64_t id, void* user);
  static int on_stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t app_error_code, void* user,
                             void* stream_user);
  static int on_stream_reset(ngtcp2_conn*, int64_t id, uint64_t final_size, uint64_t app_error_code, void* user,
                             void* stream_user);
  static int on_recv_datagram(ngtcp2_conn*, uint32_t flags, const uint8_t* data, size_t len, void* user);
  static int on_handshake_completed(ngtcp2_conn*, void* user);
  static int on_handshake_confirmed(ngtcp2_conn*, void* user);
  static int on_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user);
  static int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
  static int on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user);
  static int on_extend_streams(ngtcp2_conn*, uint64_t, void* user);
  static int on_extend_stream_data(ngtcp2_conn*, int64_t, uint64_t, void* user, void*);
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);

 private:
  uint64_t now_ns() const;
  ngtcp2_callbacks callbacks() const;
  void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p);
  bool init_tls();
  void handle_read_error(int rv);
  void close_with(const ngtcp2_connection_close_error& cc, CloseCause cause);
  void fail(int liberr);
  void set_ended(CloseCause cause);
  void start_period(State state);
  void finish();
  void release();
  void arm_timer();
  void cancel_timer();
  void on_timer();
  bool send_packet(const uint8_t* data, size_t len);
  bool send_blocked();
  uint8_t* tx_slot();
  void send_batch();
  void wait_writable();
  void after_handshake();
  void update_rtt();
  std::shared_ptr<Stream> find(StreamId id) const {  // strand only
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  std::shared_ptr<Stream> find_any(StreamId id) const {  // any thread
    std::lock_guard lock(stream_mu_);
    return find(id);
  }
  std::shared_ptr<Stream> make_stream(StreamId id);
  // What a read found under the stream lock.
  struct ReadPoll {
    enum Kind { Data, End, Wait, Reset, Stopped } kind = Wait;
    uint64_t code = 0;  // the peer's reset code
  };
  ReadPoll poll_read(const std::shared_ptr<Stream>& s, const std::function<size_t(ReceiveBuffer&)>& take);
  static varo::Error read_failure(const ReadPoll& poll);  // a reset or stopped stream's error
  // Waits until `notifier` moves past `seen` (a stream's reads, the send window, the accept
  // queue); the connection's end or a cancel fails it. The caller keeps the notifier alive.
  Task<varo::Status> wait_past(varo::detail::Notifier& notifier, uint64_t seen);
  bool owe_credit(const std::shared_ptr<Stream>& s, size_t n, bool end);  // stream lock held
  void settle_reads();
  enum class Offer { Taken, Full, Ended, Closed };
  Offer try_offer(const std::shared_ptr<Stream>& s, uint64_t window, Bytes& bytes, bool fin, uint64_t& number);
  uint64_t offer_locked(Stream& s, Bytes bytes, bool fin);  // stream lock held; the offer's number
  void ask_to_take_writes();                                // after an offer found the strand not yet asked
  Task<varo::Status> hand_over(std::shared_ptr<Stream> s, uint64_t window, Bytes bytes, bool fin);
  bool move_offered_writes();
  void take_offered_writes();
  void wake_writers() { tx_room_.notify_all(); }
  void wake_readers(Stream& s) { s.readable.notify_all(); }
  void queue_send(const std::shared_ptr<Stream>& s);
  void consumed(Stream& s, size_t n);
  void maybe_forget(const std::shared_ptr<Stream>& s);
  void credit_read_stream(Stream& s);
  bool queue_datagram(Bytes data);
  void take_offered_datagrams();
  bool move_offered_datagrams();
  void write_streams(ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi, uint64_t ts, size_t& packets);
  bool write_datagrams(ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi, uint64_t ts, size_t& packets);
  void compute_max_datagram();

  std::shared_ptr<EndpointImpl> endpoint_;
  std::shared_ptr<const TlsConfig> config_;
  bool client_;
  SocketAddress peer_;
  sockaddr_in6 local_sa_{};
  sockaddr_in6 peer_sa_{};
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  TlsPeerCheck peer_check_;
  State state_ = State::Handshaking;
  bool ready_ = false;
  bool handshake_completed_ = false;
  bool handshake_confirmed_ = false;
  bool reset_received_ = false;
  std::unordered_set<std::string> cids_;

  // Guards the stream table for readers off the strand (the strand changes it under the lock
  // and reads it without), the stream-lock fields of each stream, and the members below.
  mutable std::mutex stream_mu_;
  std::unordered_map<StreamId, std::shared_ptr<Stream>> streams_;
  uint64_t unacked_ = 0;                         // bytes taken for sending, not yet acknowledged
  std::deque<WriteOffer> write_offers_;          // handed over, not yet taken by the strand
  bool writes_pending_ = false;                  // the strand was asked to take them
  uint64_t offers_made_ = 0;                     // offers ever handed over
  uint64_t offers_taken_ = 0;                    // of those, the ones the strand took
  std::vector<std::shared_ptr<Stream>> settle_;  // streams with reads to settle
  bool settle_pending_ = false;                  // the strand was asked to settle them
  varo::detail::Notifier tx_room_;               // the send window has room again, or the end
  // The strand's own: what it took of write_offers_ and dgram_offered_, swapped out under the
  // lock and emptied after, so that taking them allocates nothing (strand only).
  std::deque<WriteOffer> offers_taking_;
  std::deque<Bytes> datagrams_taking_;

  std::deque<std::shared_ptr<Stream>> sendq_;
  std::deque<StreamId> accept_bidi_, accept_uni_;  // stream lock
  varo::detail::Notifier accept_ready_;            // a stream to accept, or the end
  std::deque<QueuedDatagram> dgram_out_;
  size_t dgram_out_bytes_ = 0;

  std::mutex dgram_mu_;  // guards the two queues below and offer_pending_
  std::deque<Bytes> dgram_offered_;  // sent by callers, not yet taken by the strand
  size_t dgram_offered_bytes_ = 0;
  bool offer_pending_ = false;       // the strand was asked to take them
  std::deque<Bytes> dgram_in_;
  size_t dgram_in_bytes_ = 0;
  varo::detail::Notifier dgram_arrived_;

  Bytes close_packet_;
  uint64_t period_end_ = 0;
  std::deque<Bytes> blocked_;          // packets a full socket refused, oldest first
  std::vector<uint8_t> tx_storage_;    // this flush's packets, kTxSlot bytes apart
  std::vector<size_t> tx_lengths_;
  bool rtt_sampled_ = false;
  bool waiting_writable_ = false;
  bool flush_posted_ = false;

  // The one wait on the endpoint's clock: armed for the earliest deadline asked for since it
  // last fired, and only replaced when a new deadline is earlier.
  uint64_t armed_expiry_ = UINT64_MAX;
  uint64_t timer_generation_ = 0;
  std::shared_ptr<asio::cancellation_signal> timer_cancel_;

  Notifier state_notify_;
  Notifier open_notify_;   // stream count credit

  mutable std::mutex info_mu_;
  std::optional<CloseCause> cause_;
  RttFigures rtt_;
  Bytes peer_cert_;
  std::string alpn_;
  std::atomic<bool> ended_{false};
  std::atomic<size_t> max_datagram_{0};
  uint64_t last_rtt_update_ = 0;
  uint64_t last_rx_ = 0;   // when the last packet was read
  uint64_t idle_ns_ = 0;   // the negotiated idle time-out; 0 while unknown
};

class EndpointImpl : public std::enable_shared_from_this<EndpointImpl> {
 public:
  EndpointImpl(asio::any_io_executor ex, std::shared_ptr<PacketIo> io, varo::Clock& clock);

  void start();
  void arm_readable();
  void on_readable();
  void handle_packet(const ReceivedPacket& packet);
  size_t pending_handshakes() const;

  void route(const std::string& key, const std::shared_ptr<ConnImpl>& conn) { routes_[key] = conn; }
  void unroute(const std::string& key) { routes_.erase(key); }
  void remove(const std::shared_ptr<ConnImpl>& conn);
  void announce(const std::shared_ptr<ConnImpl>& conn);

  Task<varo::Result<std::shared_ptr<ConnImpl>, CloseCause>> connect(SocketAddress peer,
                                                                   std::shared_ptr<const TlsConfig> config);
  Task<varo::Result<std::shared_ptr<ConnImpl>>> accept();
  Task<int> shut_down(uint64_t code, std::string reason);
  void close(uint64_t code, const std::string& reason);
  // The owner dropped the endpoint without shut_down(): every connection gets its close packet
  // once and is let go at once.
  void abandon(uint64_t code, const std::string& reason);
  // Lets go of every connection without a word to the peers; for a context that is going away
  // before abandon() could run on the strand (no handler of the context runs any more).
  void forget();

  // One monotonic nanosecond count for every time stamp the library sees.
  uint64_t now_ns() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->now().time_since_epoch()).count());
  }

  Strand strand_;
  std::shared_ptr<PacketIo> io_;
  varo::Clock* clock_;
  std::function<void(const SocketAddress&, const CloseCause&)> failure_observer_;
  std::array<uint8_t, 32> reset_secret_{};
  Endpoint::ServerConfigChooser chooser_;
  std::unordered_map<std::string, std::weak_ptr<ConnImpl>, CidHash, std::equal_to<>> routes_;
  std::vector<ReceivedPacket> read_batch_;  // on_readable's, kept for its capacity
  std::unordered_set<std::shared_ptr<ConnImpl>> conns_;
  std::deque<std::shared_ptr<ConnImpl>> accepted_;
  Notifier accept_notify_;
  Notifier gone_notify_;
  bool closed_ = false;
  bool stopped_ = false;
};

}  // namespace varolink::quic
