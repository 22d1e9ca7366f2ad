// The QUIC endpoint and its connections over ngtcp2 and GnuTLS. Everything that touches a
// connection runs on the endpoint's strand: packets in, the write loop, timers, and the bodies
// of the public awaitables (which the facades spawn onto the strand). Callers on other threads
// only ever post to it.
#include "varolink/quic.h"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/async.h"
#include "base/log.h"
#include "identity_tls_native.h"
#include "varolink/identity_tls.h"

namespace asio = boost::asio;

namespace varolink {

namespace quic {
namespace {

// Received packets are routed by connection id to a ConnImpl and fed to the library, whose
// callbacks fill stream and datagram buffers and wake the coroutines waiting on them. Writes go
// the other way: bytes are queued on a stream, a flush is posted, and the flush sends datagrams,
// then stream data, and sets the connection's one timer. A connection ends by recording its first
// cause and waking its waiters, usually sits out a closing period, and then leaves the endpoint's
// tables and frees the library's state. Endpoint and Connection are thin handles over shared
// implementation objects, and dropping a handle closes what it stands for.
constexpr const char* kTarget = "varolink::quic";
// Packets with a short header do not carry the length of their destination id, so handle_packet
// has to know it. The ids chosen at set-up use this one length for that reason.
constexpr size_t kCidLength = 18;
constexpr size_t kChunk = 256 * 1024;          // largest piece of one stream write kept as one buffer
constexpr size_t kPacketsPerFlush = 64;        // then the strand serves others before going on
constexpr size_t kPacketsPerRead = 64;
constexpr uint64_t kDatagramMaxAgeNs = 500'000'000;  // a datagram not sent by then is stale
constexpr size_t kDatagramFrameOverhead = 3;          // type byte and a two-byte length
constexpr size_t kAeadTag = 16;
// Limits server handshakes in progress plus finished connections nobody has accepted yet; beyond
// it, first packets from new clients are dropped.
constexpr size_t kMaxPendingAccepts = 64;

using Strand = asio::strand<asio::any_io_executor>;
using Clock = std::chrono::steady_clock;

// Nanoseconds of the steady clock, which the library takes as its time and the timers run on as
// well, so to_time_point can turn a library expiry straight into a timer deadline.
uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}
Clock::time_point to_time_point(uint64_t ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

// A wake-up for coroutines on the strand: waiters re-check their condition after each wake.
// A timer that never expires on its own; cancelling it wakes every waiter.
class Notifier {
 public:
  explicit Notifier(const Strand& strand) : timer_(strand) { timer_.expires_at(Clock::time_point::max()); }
  // as_tuple turns the cancelled wait into a plain result instead of an exception. The caller
  // learns only that something happened and has to look again.
  Task<void> wait() { co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable)); }
  // Wakes whoever waits at this moment and leaves nothing behind for later waiters. The loops
  // therefore test their condition first and wait second, with no suspension in between on the
  // strand.
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// True when the awaiting coroutine was asked to stop.
Task<bool> cancelled() {
  // wait() does not say why it returned, so the loops ask this after a wake to tell a notification
  // from a request to stop.
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// The raw id bytes serve as a map key; the explicit length matters because an id may contain zero
// bytes.
std::string cid_key(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

void fill_random(uint8_t* dest, size_t len) { util::fill_random(std::span<uint8_t>(dest, len)); }

// The library's own trace, for debugging a connection by hand (VARO_QUIC_TRACE=1).
void trace_printf(void*, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

// Bit 1 of a stream id marks a unidirectional stream, bit 0 one the server opened.
bool is_bidi(int64_t id) { return (id & 2) == 0; }

}  // namespace

// The reason is added in brackets only when there is one: a local close with code 0 and reason bye
// reads "closed with code 0 (bye)". For a local error the reason replaces the code altogether.
std::string CloseCause::text() const {
  switch (kind) {
    case Kind::PeerApplication:
      return fmt::format("closed by the peer with code {}{}", code, reason.empty() ? "" : " (" + reason + ")");
    case Kind::PeerTransport:
      return fmt::format("closed by the peer with transport error 0x{:x}{}", code,
                         reason.empty() ? "" : " (" + reason + ")");
    case Kind::IdleTimeout:
      return "timed out";
    case Kind::Reset:
      return "reset by the peer";
    case Kind::Local:
      return fmt::format("closed with code {}{}", code, reason.empty() ? "" : " (" + reason + ")");
    case Kind::LocalError:
      return reason.empty() ? fmt::format("transport error 0x{:x}", code) : reason;
  }
  return "closed";
}

// One stream's buffers. Sent bytes stay in `chunks` until the peer acknowledges them: the
// QUIC library keeps pointers into them for retransmission.
struct Stream {
  Stream(StreamId i, const Strand& strand) : id(i), rx_notify(strand) {}
  StreamId id;
  // sending
  std::deque<Bytes> chunks;
  // Grows as chunks are freed from the front: after chunks of 10 and 20 bytes have gone it is 30.
  uint64_t chunks_offset = 0;  // stream offset of chunks.front()
  // While the stream is open, acked <= sent <= queued. Closing the stream sets `acked` to `queued`
  // so that its leftover bytes are not counted twice.
  uint64_t queued = 0;         // bytes written by the application
  uint64_t sent = 0;           // bytes the library has taken
  uint64_t acked = 0;
  // An index into `chunks`, so it has to drop by one whenever a chunk is removed from the front.
  size_t send_index = 0;  // chunk holding offset `sent`
  size_t send_pos = 0;    // its position there
  // The end of the stream is tracked in two steps: asked for by the application, then taken by the
  // library together with the last byte.
  bool fin_queued = false;
  bool fin_sent = false;
  // Set by a reset or by the stream's close. Bytes may still be queued, but they no longer count
  // as pending and further writes are refused.
  bool write_shut = false;
  bool in_sendq = false;
  // receiving
  std::deque<Bytes> rx;
  size_t rx_pos = 0;  // consumed bytes of rx.front()
  // Unread bytes over all of `rx`, with the part of the front chunk already consumed left out.
  uint64_t rx_bytes = 0;
  bool rx_fin = false;
  bool rx_reset = false;
  uint64_t rx_reset_code = 0;
  // Nothing more will be read, either because the application stopped the stream or because its
  // end has been delivered.
  bool rx_stopped = false;
  // life
  bool closed = false;
  bool credited = false;  // the peer got this stream's slot back before the library closed it
  // Set when the stream closes or the connection ends; done() waits for it.
  std::optional<StreamEnd> end;
  Notifier rx_notify;  // data, end or close

  // A pending end counts by itself: finishing a stream with no unsent bytes has sent == queued,
  // yet a frame must still go out.
  bool has_pending_send() const { return !write_shut && (sent < queued || (fin_queued && !fin_sent)); }
};

// Waits here until a packet can carry it. write_datagrams gives it up after half a second or after
// two packets that went out without it.
struct QueuedDatagram {
  Bytes data;
  uint64_t queued_at = 0;
  int tries = 0;
};

class EndpointImpl;

class ConnImpl : public std::enable_shared_from_this<ConnImpl> {
 public:
  // A connection normally goes from Handshaking to Open, then to Closing or Draining, then to
  // Gone, though a failure may skip steps. Closing answers incoming packets with its close packet,
  // Draining stays silent, and Gone has no library state left.
  enum class State { Handshaking, Open, Closing, Draining, Gone };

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
  Task<varo::Result<StreamId>> accept_stream(bool bidi);
  Task<varo::Status> write(StreamId id, std::vector<Bytes> pieces, bool fin);
  Task<StreamEnd> done(StreamId id);
  Task<varo::Result<size_t>> read_some(StreamId id, std::span<uint8_t> out);
  Task<varo::Result<std::optional<Bytes>>> read_chunk(StreamId id, size_t max);
  Task<varo::Result<Bytes>> recv_datagram();
  Task<CloseCause> wait_closed();
  Task<bool> wait_ready();
  varo::Result<Bytes> export_keying_material(const std::string& label, const Bytes& context, size_t size);
  void reset_stream(StreamId id, uint64_t code);
  void stop_stream(StreamId id, uint64_t code);
  void queue_datagram(Bytes data);

  // thread-safe reads
  bool ended() const { return ended_.load(); }
  // Read from other threads while the strand may be writing, hence the lock and the returned copy.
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
  void on_timer();
  bool send_packet(const uint8_t* data, size_t len);
  bool send_blocked();
  void after_handshake();
  void update_rtt();
  std::shared_ptr<Stream> find(StreamId id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  std::shared_ptr<Stream> make_stream(StreamId id);
  void queue_send(const std::shared_ptr<Stream>& s);
  void consumed(Stream& s, size_t n);
  void maybe_forget(const std::shared_ptr<Stream>& s);
  void credit_read_stream(Stream& s);
  varo::Error ended_error() const;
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
  // Filled by the certificate check during the handshake, which reaches it through
  // tls_peer_check_of, and judged in after_handshake.
  TlsPeerCheck peer_check_;
  State state_ = State::Handshaking;
  bool ready_ = false;
  bool handshake_completed_ = false;
  bool handshake_confirmed_ = false;
  // A stateless reset and an ordinary close by the peer both surface as the same draining error;
  // this flag tells them apart.
  bool reset_received_ = false;
  std::unordered_set<std::string> cids_;

  std::unordered_map<StreamId, std::shared_ptr<Stream>> streams_;
  // Streams with something to send, in turn order. A stream's in_sendq flag keeps it from being
  // queued twice.
  std::deque<std::shared_ptr<Stream>> sendq_;
  std::deque<StreamId> accept_bidi_, accept_uni_;
  // Bytes written on all streams and not yet acknowledged; write() holds this against the send
  // window.
  uint64_t unacked_ = 0;
  std::deque<QueuedDatagram> dgram_out_;
  size_t dgram_out_bytes_ = 0;
  std::deque<Bytes> dgram_in_;
  size_t dgram_in_bytes_ = 0;

  Bytes close_packet_;
  uint64_t period_end_ = 0;
  // The expiry the timer is set for, or 0 when it must be set afresh. The timer's handler compares
  // it with its own to notice that it is out of date.
  uint64_t armed_expiry_ = 0;
  // A finished packet the socket would not take. The library already counts it as sent, so it is
  // kept and goes out before anything new is written.
  std::vector<uint8_t> blocked_packet_;
  bool waiting_writable_ = false;
  bool flush_posted_ = false;

  asio::steady_timer timer_;
  Notifier state_notify_;
  Notifier tx_notify_;     // send window freed, stream credit, stream closed
  Notifier open_notify_;   // stream count credit
  Notifier accept_notify_;
  Notifier dgram_notify_;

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
  EndpointImpl(asio::any_io_executor ex, std::shared_ptr<PacketIo> io)
      : strand_(asio::make_strand(ex)), io_(std::move(io)), accept_notify_(strand_), gone_notify_(strand_) {
    fill_random(reset_secret_.data(), reset_secret_.size());
  }

  // Not part of the constructor because shared_from_this() works only once a shared pointer owns
  // the object. Posting puts the first arming on the strand.
  void start() {
    asio::post(strand_, [self = shared_from_this()] { self->arm_readable(); });
  }

  // The callback is held by the packet source, which this endpoint owns, so a strong reference in
  // it would be a cycle. It only posts, which lets it fire on any thread. Once stopped_ is set
  // nothing is armed again.
  void arm_readable() {
    if (stopped_) return;
    std::weak_ptr<EndpointImpl> weak = shared_from_this();
    io_->wake_when_readable([weak] {
      if (auto self = weak.lock()) asio::post(self->strand_, [self] { self->on_readable(); });
    });
  }

  // Waits for a new wake only after the source has come up empty, so packets already queued are
  // not left lying. A full batch of 64 posts the next one instead.
  void on_readable() {
    for (size_t i = 0; i < kPacketsPerRead; ++i) {
      auto packet = io_->try_receive();
      if (!packet) {
        arm_readable();
        return;
      }
      handle_packet(*packet);
    }
    // More may be waiting: let timers and callers in first.
    asio::post(strand_, [self = shared_from_this()] { self->on_readable(); });
  }

  void handle_packet(const ReceivedPacket& packet) {
    const auto& data = packet.bytes;
    ngtcp2_version_cid vc;
    // A non-zero result covers malformed packets and also unsupported versions, so neither gets an
    // answer.
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLength);
    if (rv != 0) return;
    auto it = routes_.find(cid_key(vc.dcid, vc.dcidlen));
    if (it != routes_.end()) {
      // A route whose connection has gone swallows the packet; it is not tried as the start of a
      // new connection.
      auto conn = it->second.lock();
      if (conn) conn->on_packet(packet.from, data);
      return;
    }
    if (closed_ || !chooser_) return;
    ngtcp2_pkt_hd hd;
    // Zero only for a packet that can open a new connection; stray packets for unknown connections
    // end here.
    if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
    if (pending_handshakes() >= kMaxPendingAccepts) return;
    // The chooser decides by source address and may return null, in which case the packet is
    // dropped without a reply.
    auto config = chooser_(packet.from);
    if (!config || config->role != TlsConfig::Role::Server || !config->native) {
      VARO_DEBUG(kTarget, "no server configuration for {}: packet dropped", packet.from.to_string());
      return;
    }
    auto conn = std::make_shared<ConnImpl>(shared_from_this(), config, false, packet.from);
    if (!conn->init_server(hd)) return;
    // conns_ takes ownership before any packet is processed. The id the client made up is routed
    // as well, because its further Initial packets carry that id until it has learned the one
    // chosen here.
    conns_.insert(conn);
    route(cid_key(hd.dcid.data, hd.dcid.datalen), conn);
    conn->on_packet(packet.from, data);
  }

  // An accepted connection is ready, so it is not counted again in the loop: 3 waiting for
  // accept() and 5 still in the handshake give 8.
  size_t pending_handshakes() const {
    size_t n = accepted_.size();
    for (auto& c : conns_)
      if (!c->client() && !c->ready()) ++n;
    return n;
  }

  void route(const std::string& key, const std::shared_ptr<ConnImpl>& conn) { routes_[key] = conn; }
  void unroute(const std::string& key) { routes_.erase(key); }

  // Called by the connection's finish(). The comparison with `conn` leaves alone an id that has
  // since been given to another connection.
  void remove(const std::shared_ptr<ConnImpl>& conn) {
    for (auto& key : conn->cids()) {
      auto it = routes_.find(key);
      if (it != routes_.end() && it->second.lock() == conn) routes_.erase(it);
    }
    // The client's first destination id is routed too; drop whatever still points here.
    for (auto it = routes_.begin(); it != routes_.end();) {
      auto c = it->second.lock();
      if (!c || c == conn) it = routes_.erase(it);
      else ++it;
    }
    conns_.erase(conn);
    // Lets shut_down() see that the last connection has gone.
    if (conns_.empty()) gone_notify_.notify();
  }

  // Closes everything, then waits until the table is empty. A connection leaves it only when its
  // closing period is over, so this takes about as long as the slowest of them.
  Task<int> shut_down(uint64_t code, std::string reason) {
    close(code, reason);
    while (!conns_.empty()) co_await gone_notify_.wait();
    co_return 0;
  }

  // A server connection can finish its handshake after the endpoint was closed; it is then closed
  // instead of being queued for an accept() that will not come.
  void announce(const std::shared_ptr<ConnImpl>& conn) {
    if (closed_) {
      conn->close_app(0, "closed");
      return;
    }
    accepted_.push_back(conn);
    accept_notify_.notify();
  }

  Task<varo::Result<std::shared_ptr<ConnImpl>, CloseCause>> connect(SocketAddress peer,
                                                                   std::shared_ptr<const TlsConfig> config) {
    CloseCause refused{CloseCause::Kind::LocalError, 0, ""};
    if (closed_) {
      refused.reason = "the endpoint is closed";
      co_return refused;
    }
    if (!config || config->role != TlsConfig::Role::Client || !config->native) {
      refused.reason = "not a client configuration";
      co_return refused;
    }
    auto conn = std::make_shared<ConnImpl>(shared_from_this(), config, true, peer);
    if (!conn->init_client()) {
      refused.reason = "the connection could not be set up";
      co_return refused;
    }
    // The table must own the connection before the first flush, since a failing flush may end it
    // and take it out again. That flush sends the client's first packet.
    conns_.insert(conn);
    conn->flush();
    bool ok = co_await conn->wait_ready();
    // False means either that the connection ended or that the caller was cancelled. In the second
    // case it is still alive and has to be closed here, and the recorded cause then says so.
    if (!ok) {
      if (!conn->ended()) conn->close_app(0, "cancelled");
      co_return conn->cause().value_or(CloseCause{CloseCause::Kind::Local, 0, "cancelled"});
    }
    co_return conn;
  }

  Task<varo::Result<std::shared_ptr<ConnImpl>>> accept() {
    for (;;) {
      if (!accepted_.empty()) {
        auto c = accepted_.front();
        accepted_.pop_front();
        co_return c;
      }
      if (closed_) co_return varo::fail("the endpoint is closed");
      // Several callers may wake for one connection; the loop sends those who find the queue empty
      // back to waiting.
      co_await accept_notify_.wait();
      bool stop = co_await cancelled();
      if (stop) co_return varo::fail("cancelled");
    }
  }

  // The owner dropped the endpoint without shut_down(): every connection gets its close packet
  // once and is let go at once. A connection in its closing period holds its endpoint, so
  // waiting that period out would keep both alive past their owner, and for ever when the
  // context stops before the period's timer fires.
  void abandon(uint64_t code, const std::string& reason) {
    stopped_ = true;
    close(code, reason);
    // Works on a copy because drop_now() removes the connection from conns_ while the loop runs.
    auto conns = conns_;
    for (auto& c : conns) c->drop_now();
    forget();
  }

  // Lets go of every connection without a word to the peers; for a context that is going away
  // before abandon() could run on the strand (no handler of the context runs any more).
  void forget() {
    stopped_ = true;
    closed_ = true;
    chooser_ = nullptr;
    failure_observer_ = nullptr;
    routes_.clear();
    // The tables are moved to locals, so the members are already empty when the last references go
    // at the end of the function and connections are destroyed.
    auto conns = std::move(conns_);
    conns_.clear();
    auto accepted = std::move(accepted_);
    accepted_.clear();
  }

  void close(uint64_t code, const std::string& reason) {
    // Set before the connections are told, so that a handshake finishing from now on is refused by
    // announce().
    closed_ = true;
    chooser_ = nullptr;
    // A copy again: a connection that has no close packet to send finishes at once and erases
    // itself from the table.
    auto conns = conns_;
    for (auto& c : conns) c->close_app(code, reason);
    // Those still in the table were closed just above, and close_app ignores a second call.
    for (auto& c : accepted_) c->close_app(code, reason);
    accepted_.clear();
    accept_notify_.notify();
  }

  Strand strand_;
  std::shared_ptr<PacketIo> io_;
  std::function<void(const SocketAddress&, const CloseCause&)> failure_observer_;
  std::array<uint8_t, 32> reset_secret_{};
  Endpoint::ServerConfigChooser chooser_;
  // Weak, so an id that is still routed does not keep its connection alive. One connection usually
  // has several entries.
  std::unordered_map<std::string, std::weak_ptr<ConnImpl>> routes_;
  // Owns the connections until they finish. They hold the endpoint in return, a cycle that
  // remove() or forget() has to break.
  std::unordered_set<std::shared_ptr<ConnImpl>> conns_;
  std::deque<std::shared_ptr<ConnImpl>> accepted_;
  Notifier accept_notify_;
  Notifier gone_notify_;
  // No new connections in either direction; packets for existing ones are still read so that they
  // can end properly.
  bool closed_ = false;
  // Stronger than closed_: no further wake for incoming packets is armed.
  bool stopped_ = false;
};

// ---- ConnImpl ----

ConnImpl::ConnImpl(std::shared_ptr<EndpointImpl> endpoint, std::shared_ptr<const TlsConfig> config, bool client,
                   SocketAddress peer)
    : endpoint_(std::move(endpoint)),
      config_(std::move(config)),
      client_(client),
      peer_(peer),
      timer_(endpoint_->strand_),
      state_notify_(endpoint_->strand_),
      tx_notify_(endpoint_->strand_),
      open_notify_(endpoint_->strand_),
      accept_notify_(endpoint_->strand_),
      dgram_notify_(endpoint_->strand_) {
  endpoint_->io_->local_address().to_sockaddr_v6(local_sa_);
  peer_.to_sockaddr_v6(peer_sa_);
  // The TLS session gets a pointer to this small record, and both the library and the certificate
  // check find their way back to the connection through it. The object must therefore stay at its
  // address.
  conn_ref_.get_conn = &ConnImpl::get_conn;
  conn_ref_.user_data = this;
  peer_check_.verifier = config_->verifier;
}

// Covers connections that never went through finish(), such as a failed set-up or one let go by
// forget(). Releasing twice does nothing.
ConnImpl::~ConnImpl() { release(); }

Strand& ConnImpl::strand() { return endpoint_->strand_; }

ngtcp2_conn* ConnImpl::get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnImpl*>(ref->user_data)->conn_; }

// Packet protection and the TLS exchange go to the library's own helpers. The remaining callbacks
// receive this object as their user pointer and run inside library calls on the strand, so they
// mostly note what happened and leave larger steps for later.
ngtcp2_callbacks ConnImpl::callbacks() const {
  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { fill_random(dest, len); };
  cb.get_new_connection_id = &ConnImpl::on_get_new_cid;
  cb.remove_connection_id = &ConnImpl::on_remove_cid;
  cb.handshake_completed = &ConnImpl::on_handshake_completed;
  cb.handshake_confirmed = &ConnImpl::on_handshake_confirmed;
  cb.recv_stream_data = &ConnImpl::on_recv_stream_data;
  cb.acked_stream_data_offset = &ConnImpl::on_acked_stream_data;
  cb.stream_open = &ConnImpl::on_stream_open;
  cb.stream_close = &ConnImpl::on_stream_close;
  cb.stream_reset = &ConnImpl::on_stream_reset;
  cb.recv_datagram = &ConnImpl::on_recv_datagram;
  cb.recv_stateless_reset = &ConnImpl::on_stateless_reset;
  // Both kinds share one handler, since a coroutine waiting for the other kind simply tries again
  // and goes back to waiting.
  cb.extend_max_local_streams_bidi = &ConnImpl::on_extend_streams;
  cb.extend_max_local_streams_uni = &ConnImpl::on_extend_streams;
  cb.extend_max_stream_data = &ConnImpl::on_extend_stream_data;
  return cb;
}

void ConnImpl::fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p) {
  const TransportSettings& t = config_->transport;
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ns();
  s.initial_rtt = static_cast<uint64_t>(std::chrono::nanoseconds(t.initial_rtt).count());
  s.max_tx_udp_payload_size = t.max_udp_payload;
  // With path probing off, the packet size stays within the configured payload limit.
  s.no_pmtud = 1;
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  // The upper limits equal the initial windows set below, which leaves the library no room to grow
  // them.
  s.max_stream_window = t.stream_receive_window;
  s.max_window = t.connection_receive_window;
  // The handshake is given the same length of time as an idle connection.
  s.handshake_timeout = static_cast<uint64_t>(std::chrono::nanoseconds(t.idle_timeout).count());
  if (std::getenv("VARO_QUIC_TRACE") != nullptr)
    s.log_printf = trace_printf;

  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = t.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  p.initial_max_stream_data_uni = t.stream_receive_window;
  p.initial_max_data = t.connection_receive_window;
  p.initial_max_streams_bidi = t.peer_bidi_streams;
  p.initial_max_streams_uni = t.peer_uni_streams;
  p.max_idle_timeout = static_cast<uint64_t>(std::chrono::nanoseconds(t.idle_timeout).count());
  // Sets no practical limit on the frames the peer may send; on_recv_datagram applies the real
  // one, the receive buffer.
  p.max_datagram_frame_size = 65535;
  p.active_connection_id_limit = 4;
  // The transport parameter says the opposite of the setting, hence the inversion.
  p.disable_active_migration = t.allow_migration ? 0 : 1;
}

// Picks two random ids: `dcid` addresses the server until it names its own, and `scid` is the one
// its replies carry. Only the second is routed here.
bool ConnImpl::init_client() {
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLength;
  scid.datalen = kCidLength;
  fill_random(dcid.data, kCidLength);
  fill_random(scid.data, kCidLength);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fill_settings(s, p);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_sa_), sizeof(local_sa_)},
                   {reinterpret_cast<sockaddr*>(&peer_sa_), sizeof(peer_sa_)},
                   nullptr};
  auto cb = callbacks();
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, this);
  if (rv != 0) {
    VARO_WARN(kTarget, "QUIC client set-up: {}", ngtcp2_strerror(rv));
    // Keeps release() from deleting a connection that was never made.
    conn_ = nullptr;
    return false;
  }
  auto self = shared_from_this();
  cids_.insert(cid_key(scid.data, scid.datalen));
  endpoint_->route(cid_key(scid.data, scid.datalen), self);
  if (!init_tls()) return false;
  // A keep-alive of zero leaves the feature off.
  if (config_->transport.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<uint64_t>(std::chrono::nanoseconds(config_->transport.keep_alive).count()));
  return true;
}

bool ConnImpl::init_server(const ngtcp2_pkt_hd& hd) {
  ngtcp2_cid scid;
  scid.datalen = kCidLength;
  fill_random(scid.data, kCidLength);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fill_settings(s, p);
  // The client checks that the server repeats the id from its first packet, and fails the
  // handshake when this parameter is missing or wrong.
  p.original_dcid = hd.dcid;
  // The token is computed from the endpoint's secret and the id, so it need not be stored.
  if (ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, endpoint_->reset_secret_.data(),
                                                   endpoint_->reset_secret_.size(), &scid) != 0)
    return false;
  p.stateless_reset_token_present = 1;
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_sa_), sizeof(local_sa_)},
                   {reinterpret_cast<sockaddr*>(&peer_sa_), sizeof(peer_sa_)},
                   nullptr};
  auto cb = callbacks();
  // The client's source id becomes the destination of the replies, while the fresh `scid` is what
  // the client will address from now on.
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr, this);
  if (rv != 0) {
    VARO_WARN(kTarget, "QUIC server set-up: {}", ngtcp2_strerror(rv));
    conn_ = nullptr;
    return false;
  }
  cids_.insert(cid_key(scid.data, scid.datalen));
  endpoint_->route(cid_key(scid.data, scid.datalen), shared_from_this());
  if (!init_tls()) return false;
  if (config_->transport.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<uint64_t>(std::chrono::nanoseconds(config_->transport.keep_alive).count()));
  return true;
}

bool ConnImpl::init_tls() {
  // The server flag stops GnuTLS from sending session tickets by itself after the handshake.
  int rv = gnutls_init(&tls_, client_ ? GNUTLS_CLIENT : (GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET));
  if (rv < 0) {
    tls_ = nullptr;
    VARO_WARN(kTarget, "TLS session: {}", gnutls_strerror(rv));
    return false;
  }
  const char* where = nullptr;
  rv = gnutls_priority_set_direct(tls_, config_->priority.c_str(), &where);
  // Runs only if the priority string was accepted, so one test below covers both steps. The
  // library's helper reports failure as -1, which is no GnuTLS code to look up; this is why the
  // message depends on rv < -1.
  if (rv >= 0)
    rv = client_ ? ngtcp2_crypto_gnutls_configure_client_session(tls_)
                 : ngtcp2_crypto_gnutls_configure_server_session(tls_);
  if (rv < 0) {
    VARO_WARN(kTarget, "TLS session: {}", rv < -1 ? gnutls_strerror(rv) : "QUIC refused the session");
    return false;
  }
  // Must be in place before the handshake starts, because the library's TLS hooks and
  // tls_peer_check_of both read it.
  gnutls_session_set_ptr(tls_, &conn_ref_);
  rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, config_->native->credentials);
  if (rv < 0) {
    VARO_WARN(kTarget, "TLS credentials: {}", gnutls_strerror(rv));
    return false;
  }
  std::vector<gnutls_datum_t> alpn;
  for (auto& a : config_->alpn)
    alpn.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  if (!alpn.empty()) {
    // Mandatory makes the handshake fail when the two sides share no protocol; after_handshake
    // checks the result once more.
    rv = gnutls_alpn_set_protocols(tls_, alpn.data(), static_cast<unsigned>(alpn.size()), GNUTLS_ALPN_MANDATORY);
    if (rv < 0) {
      VARO_WARN(kTarget, "TLS application protocol: {}", gnutls_strerror(rv));
      return false;
    }
  }
  // A client must show a certificate as well, so both sides have an identity to check.
  if (!client_) gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return true;
}

void ConnImpl::release() {
  // The library's connection goes first because it still refers to the TLS session. Cleared
  // pointers make a second call harmless.
  if (conn_) ngtcp2_conn_del(conn_);
  conn_ = nullptr;
  if (tls_) gnutls_deinit(tls_);
  tls_ = nullptr;
  // Only now: the library held pointers into the send buffers until it was deleted.
  streams_.clear();
  sendq_.clear();
}

// ---- callbacks ----

int ConnImpl::on_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
  auto* self = static_cast<ConnImpl*>(user);
  fill_random(cid->data, cidlen);
  cid->datalen = cidlen;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, self->endpoint_->reset_secret_.data(),
                                                   self->endpoint_->reset_secret_.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  // Routed at once, since the peer may use the new id as soon as it hears of it.
  auto key = cid_key(cid->data, cid->datalen);
  self->cids_.insert(key);
  self->endpoint_->route(key, self->shared_from_this());
  return 0;
}

// The peer has retired the id, so packets that still carry it no longer reach this connection.
int ConnImpl::on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* self = static_cast<ConnImpl*>(user);
  auto key = cid_key(cid->data, cid->datalen);
  self->cids_.erase(key);
  self->endpoint_->unroute(key);
  return 0;
}

int ConnImpl::on_handshake_completed(ngtcp2_conn*, void* user) {
  // Only a note is taken: the library is in the middle of reading a packet. on_packet calls
  // after_handshake once that read has returned.
  static_cast<ConnImpl*>(user)->handshake_completed_ = true;
  return 0;
}

int ConnImpl::on_handshake_confirmed(ngtcp2_conn*, void* user) {
  static_cast<ConnImpl*>(user)->handshake_confirmed_ = true;
  return 0;
}

int ConnImpl::on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
  static_cast<ConnImpl*>(user)->reset_received_ = true;
  return 0;
}

int ConnImpl::on_extend_streams(ngtcp2_conn*, uint64_t, void* user) {
  static_cast<ConnImpl*>(user)->open_notify_.notify();
  return 0;
}

int ConnImpl::on_extend_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
  auto* self = static_cast<ConnImpl*>(user);
  // The peer has widened this stream's window, so it gets another turn if it has something left to
  // send.
  if (auto s = self->find(id); s && s->has_pending_send()) self->queue_send(s);
  return 0;
}

// The stream is put in the table before it is offered to accept_stream, so whoever takes the id
// finds its buffers ready.
int ConnImpl::on_stream_open(ngtcp2_conn*, int64_t id, void* user) {
  auto* self = static_cast<ConnImpl*>(user);
  self->make_stream(id);
  if (is_bidi(id)) self->accept_bidi_.push_back(id);
  else self->accept_uni_.push_back(id);
  self->accept_notify_.notify();
  return 0;
}

int ConnImpl::on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                                  size_t len, void* user, void*) {
  auto* self = static_cast<ConnImpl*>(user);
  auto s = self->find(id);
  if (!s) s = self->make_stream(id);
  if (s->rx_stopped) {
    // Nobody reads it any more; keep the window open so the peer's data does not stall others.
    ngtcp2_conn_extend_max_offset(self->conn_, len);
    return 0;
  }
  // The data is copied because the library's buffer is valid only during the call; an end of
  // stream may arrive with no bytes. No window is given back here: that happens on reading, so a
  // slow reader slows the peer down.
  if (len > 0) {
    s->rx.emplace_back(data, data + len);
    s->rx_bytes += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  s->rx_notify.notify();
  return 0;
}

int ConnImpl::on_acked_stream_data(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*) {
  auto* self = static_cast<ConnImpl*>(user);
  auto s = self->find(id);
  if (!s) return 0;
  uint64_t end = offset + len;
  // Counts only what is new. With 100 bytes queued and 40 acknowledged, a report of 30 bytes at
  // offset 40 gives end 70, and the connection's total falls by 30.
  if (end > s->acked) {
    uint64_t newly = std::min(end, s->queued) - std::min(s->acked, s->queued);
    self->unacked_ -= std::min(self->unacked_, newly);
    s->acked = end;
  }
  // Free whole chunks below the acknowledged offset; the library no longer needs them.
  while (!s->chunks.empty() && s->chunks_offset + s->chunks.front().size() <= s->acked &&
         s->send_index > 0) {
    // With chunks of 10 and 20 bytes and 15 acknowledged, the first is freed and the second stays
    // until offset 30. Both the base offset and the send index move along.
    s->chunks_offset += s->chunks.front().size();
    s->chunks.pop_front();
    --s->send_index;
  }
  // Writers held up by the send window can test it again.
  self->tx_notify_.notify();
  return 0;
}

int ConnImpl::on_stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, void* user, void*) {
  auto* self = static_cast<ConnImpl*>(user);
  // Bit 0 marks streams the server opened, so for a client stream 3 is the peer's and stream 2 its
  // own; for a server it is the other way round.
  bool remote = ((id & 1) != 0) == self->client_;
  auto s = self->find(id);
  // A finished stream of the peer makes room for one more, unless credit_read_stream has handed
  // that slot back already.
  if (remote && !(s && s->credited)) {
    if (is_bidi(id)) ngtcp2_conn_extend_max_streams_bidi(self->conn_, 1);
    else ngtcp2_conn_extend_max_streams_uni(self->conn_, 1);
  }
  if (!s) return 0;
  s->closed = true;
  // Acked needs the end to have been sent, every queued byte acknowledged and no error code on the
  // close.
  bool all_acked = s->fin_sent && s->acked >= s->queued && !(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET);
  s->end = all_acked ? StreamEnd::Acked : StreamEnd::Stopped;
  // Bytes of a dead stream will not be acknowledged any more; leaving them in the total would
  // shrink the window for the other streams.
  if (s->queued > s->acked) self->unacked_ -= std::min(self->unacked_, s->queued - s->acked);
  s->acked = s->queued;
  s->write_shut = true;
  // Wakes readers and done() alike, since both wait on this notifier.
  s->rx_notify.notify();
  self->tx_notify_.notify();
  // Send buffers stay until the stream leaves the table; a stream whose received bytes are
  // still unread stays until they are read.
  self->maybe_forget(s);
  return 0;
}

int ConnImpl::on_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void*) {
  auto* self = static_cast<ConnImpl*>(user);
  auto s = self->find(id);
  if (!s) return 0;
  // Bytes that arrived before the reset stay in the buffer. Readers get those first and the reset
  // error afterwards.
  s->rx_reset = true;
  s->rx_reset_code = code;
  s->rx_notify.notify();
  return 0;
}

int ConnImpl::on_recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
  auto* self = static_cast<ConnImpl*>(user);
  size_t limit = self->config_->transport.datagram_receive_buffer;
  // One datagram larger than the whole buffer could not fit even after emptying it. Otherwise old
  // ones make way: with a limit of 1000 and 400 and 500 held, an arriving 200 pushes out the 400
  // and leaves 700.
  if (len > limit) return 0;
  // A full buffer drops the oldest: fresh pointer and sound packets matter more.
  while (!self->dgram_in_.empty() && self->dgram_in_bytes_ + len > limit) {
    self->dgram_in_bytes_ -= self->dgram_in_.front().size();
    self->dgram_in_.pop_front();
  }
  self->dgram_in_.emplace_back(data, data + len);
  self->dgram_in_bytes_ += len;
  self->dgram_notify_.notify();
  return 0;
}

// ---- streams ----

std::shared_ptr<Stream> ConnImpl::make_stream(StreamId id) {
  // The stream's notifier is bound to the strand, like those of the connection.
  auto s = std::make_shared<Stream>(id, strand());
  streams_[id] = s;
  return s;
}

void ConnImpl::queue_send(const std::shared_ptr<Stream>& s) {
  if (s->in_sendq) return;
  s->in_sendq = true;
  sendq_.push_back(s);
}

// The library never closes a peer's unidirectional stream on this side (nothing was sent on
// it, so its "all sent data acknowledged" never holds) and so never returns its slot: the peer
// would stall after its initial stream limit. Its slot goes back once its end was read.
void ConnImpl::credit_read_stream(Stream& s) {
  const bool remote = ((s.id & 1) != 0) == client_;
  // Applies to a peer's one-way stream, once. on_stream_close looks at the `credited` mark, so the
  // slot is not returned twice.
  if (!remote || is_bidi(s.id) || s.credited || s.closed || !conn_) return;
  s.credited = true;
  ngtcp2_conn_extend_max_streams_uni(conn_, 1);
  schedule_flush();
}

void ConnImpl::maybe_forget(const std::shared_ptr<Stream>& s) {
  if (!s->closed) return;
  // An end that was received but not yet read counts as unread, so a late reader still gets its
  // end of stream and not an unknown stream.
  bool unread = s->rx_bytes > 0 || (s->rx_fin && !s->rx_stopped);
  if (unread) return;
  streams_.erase(s->id);
}

// Reading is what opens the window again, for the stream and for the connection as a whole. The
// posted flush carries the new limits to the peer.
void ConnImpl::consumed(Stream& s, size_t n) {
  if (n == 0 || !conn_) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  schedule_flush();
}

// The fallback text serves calls made while no cause is recorded, for instance opening a stream
// before the handshake is done.
varo::Error ConnImpl::ended_error() const {
  auto c = cause();
  return varo::Error(c ? c->text() : "the connection has ended");
}

Task<varo::Result<StreamId>> ConnImpl::open_stream(bool bidi) {
  for (;;) {
    if (state_ != State::Open || !conn_) co_return ended_error();
    int64_t id = -1;
    int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    if (rv == 0) {
      make_stream(id);
      co_return id;
    }
    // Only the peer's stream limit is worth waiting for. More credit or the connection's end wakes
    // the wait below, and the loop then tries again.
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return varo::fail(std::string("open stream: ") + ngtcp2_strerror(rv));
    co_await open_notify_.wait();
    bool stop = co_await cancelled();
    if (stop) co_return varo::fail("cancelled");
  }
}

Task<varo::Result<StreamId>> ConnImpl::accept_stream(bool bidi) {
  auto& q = bidi ? accept_bidi_ : accept_uni_;
  for (;;) {
    // The queue is looked at before the connection's state, so streams the peer opened before the
    // end can still be collected.
    if (!q.empty()) {
      auto id = q.front();
      q.pop_front();
      co_return id;
    }
    if (ended()) co_return ended_error();
    co_await accept_notify_.wait();
    bool stop = co_await cancelled();
    if (stop) co_return varo::fail("cancelled");
  }
}

// Copies nothing to the network itself: it queues the pieces, waits while too much is
// unacknowledged, and returns once all is queued. Success does not mean delivery; done() reports
// that.
Task<varo::Status> ConnImpl::write(StreamId id, std::vector<Bytes> pieces, bool fin) {
  // At least one chunk, so that a very small setting still lets a full chunk go.
  const uint64_t window = std::max<uint64_t>(config_->transport.send_window, kChunk);
  for (auto& piece : pieces) {
    size_t pos = 0;
    while (pos < piece.size()) {
      for (;;) {
        // Looked up on each pass because the stream may have closed and left the table during the
        // wait.
        auto s = find(id);
        if (ended()) co_return ended_error();
        if (!s || s->write_shut || s->fin_queued) co_return varo::fail("the stream is closed for sending");
        // Tested before a chunk is added, so the total may pass the window by up to one chunk of
        // 256 KiB.
        if (unacked_ < window) break;
        co_await tx_notify_.wait();
        bool stop = co_await cancelled();
        if (stop) co_return varo::fail("cancelled");
      }
      // Cannot be null: the loop above found it and nothing has suspended since.
      auto s = find(id);
      // A piece of 600 KiB becomes chunks of 256, 256 and 88 KiB, copied one by one as the window
      // allows. One that fits into a single chunk is moved without a copy.
      size_t n = std::min(kChunk, piece.size() - pos);
      if (pos == 0 && n == piece.size()) s->chunks.push_back(std::move(piece));
      else s->chunks.emplace_back(piece.begin() + static_cast<std::ptrdiff_t>(pos),
                                  piece.begin() + static_cast<std::ptrdiff_t>(pos + n));
      pos += n;
      s->queued += n;
      unacked_ += n;
      queue_send(s);
      schedule_flush();
    }
  }
  if (fin) {
    auto s = find(id);
    if (ended()) co_return ended_error();
    if (!s || s->write_shut || s->fin_queued) co_return varo::fail("the stream is closed for sending");
    // Only marks the end; write_streams attaches it to the last bytes, or sends it alone when none
    // are left.
    s->fin_queued = true;
    queue_send(s);
    schedule_flush();
  }
  co_return varo::ok();
}

Task<StreamEnd> ConnImpl::done(StreamId id) {
  for (;;) {
    auto s = find(id);
    if (!s) co_return ended() ? StreamEnd::Lost : StreamEnd::Acked;
    if (s->end) co_return *s->end;
    if (ended()) co_return StreamEnd::Lost;
    // The local pointer keeps the stream and its notifier alive even if the stream is taken out of
    // the table during the wait.
    co_await s->rx_notify.wait();
    bool stop = co_await cancelled();
    if (stop) co_return StreamEnd::Lost;
  }
}

// The order of the tests is the contract: buffered bytes first, then a reset, a stop, the end of
// the stream, and last the end of the connection. Data that arrived before a failure is therefore
// still delivered.
Task<varo::Result<size_t>> ConnImpl::read_some(StreamId id, std::span<uint8_t> out) {
  for (;;) {
    auto s = find(id);
    if (!s) co_return varo::fail("no such stream");
    if (s->rx_bytes > 0) {
      size_t n = 0;
      while (n < out.size() && !s->rx.empty()) {
        auto& front = s->rx.front();
        // The copy may stop in the middle of a chunk; rx_pos then remembers how much of the front
        // one is used.
        size_t take = std::min(out.size() - n, front.size() - s->rx_pos);
        std::memcpy(out.data() + n, front.data() + s->rx_pos, take);
        n += take;
        s->rx_pos += take;
        if (s->rx_pos == front.size()) {
          s->rx.pop_front();
          s->rx_pos = 0;
        }
      }
      s->rx_bytes -= n;
      consumed(*s, n);
      co_return n;
    }
    if (s->rx_reset) co_return varo::fail(fmt::format("the peer reset the stream with code {}", s->rx_reset_code));
    if (s->rx_stopped) co_return varo::fail("the stream was stopped");
    // The end is reported once, as a size of 0. Afterwards the stream counts as stopped, and a
    // further read fails.
    if (s->rx_fin) {
      s->rx_fin = false;
      s->rx_stopped = true;  // the end was read; nothing more comes
      credit_read_stream(*s);
      maybe_forget(s);
      co_return size_t{0};
    }
    if (ended()) co_return ended_error();
    co_await s->rx_notify.wait();
    bool stop = co_await cancelled();
    if (stop) co_return varo::fail("cancelled");
  }
}

// Follows the order of read_some, but hands over a buffer instead of filling the caller's, and
// marks the end with an empty optional.
Task<varo::Result<std::optional<Bytes>>> ConnImpl::read_chunk(StreamId id, size_t max) {
  for (;;) {
    auto s = find(id);
    if (!s) co_return varo::fail("no such stream");
    if (s->rx_bytes > 0) {
      // Everything waiting, up to `max`, in one piece: one hop to the strand per batch of
      // packets rather than per packet.
      Bytes out;
      auto& front = s->rx.front();
      // The front chunk alone is enough when it covers all that is waiting or all that is asked
      // for. With 1200 bytes waiting in one chunk and max 4096 it is moved out uncopied; a chunk
      // of 6000 gives its first 4096 and rx_pos stays at 4096.
      if (s->rx_pos == 0 && front.size() >= std::min<uint64_t>(max, s->rx_bytes)) {
        if (front.size() <= max) {
          out = std::move(front);
          s->rx.pop_front();
        } else {
          out.assign(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(max));
          s->rx_pos = max;
        }
      } else {
        // Otherwise chunks are joined: three of 1200 bytes with max 3000 give 1200, 1200 and 600,
        // and rx_pos ends at 600 in the third.
        out.reserve(static_cast<size_t>(std::min<uint64_t>(max, s->rx_bytes)));
        while (out.size() < max && !s->rx.empty()) {
          auto& c = s->rx.front();
          size_t take = std::min(max - out.size(), c.size() - s->rx_pos);
          out.insert(out.end(), c.begin() + static_cast<std::ptrdiff_t>(s->rx_pos),
                     c.begin() + static_cast<std::ptrdiff_t>(s->rx_pos + take));
          s->rx_pos += take;
          if (s->rx_pos == c.size()) {
            s->rx.pop_front();
            s->rx_pos = 0;
          }
        }
      }
      s->rx_bytes -= out.size();
      consumed(*s, out.size());
      co_return std::optional<Bytes>(std::move(out));
    }
    if (s->rx_reset) co_return varo::fail(fmt::format("the peer reset the stream with code {}", s->rx_reset_code));
    if (s->rx_stopped) co_return varo::fail("the stream was stopped");
    if (s->rx_fin) {
      s->rx_fin = false;
      s->rx_stopped = true;
      credit_read_stream(*s);
      maybe_forget(s);
      co_return std::optional<Bytes>();
    }
    if (ended()) co_return ended_error();
    co_await s->rx_notify.wait();
    bool stop = co_await cancelled();
    if (stop) co_return varo::fail("cancelled");
  }
}

void ConnImpl::reset_stream(StreamId id, uint64_t code) {
  auto s = find(id);
  if (!s || !conn_ || s->write_shut) return;
  // Stops writers and takes the stream out of the sending order at once. Its unacknowledged bytes
  // leave the connection's total later, in on_stream_close.
  s->write_shut = true;
  ngtcp2_conn_shutdown_stream_write(conn_, id, code);
  tx_notify_.notify();
  schedule_flush();
}

void ConnImpl::stop_stream(StreamId id, uint64_t code) {
  auto s = find(id);
  if (!s || !conn_ || s->rx_stopped) return;
  s->rx_stopped = true;
  // The discarded bytes are remembered so that their window can be given back below; otherwise the
  // whole connection would have lost that much room.
  size_t dropped = s->rx_bytes;
  s->rx.clear();
  s->rx_pos = 0;
  s->rx_bytes = 0;
  // When the end has already arrived the peer has nothing left to stop, so no request is sent.
  if (!s->rx_fin) ngtcp2_conn_shutdown_stream_read(conn_, id, code);
  s->rx_fin = false;
  consumed(*s, dropped);
  s->rx_notify.notify();
  maybe_forget(s);
  schedule_flush();
}

// ---- datagrams ----

void ConnImpl::queue_datagram(Bytes data) {
  if (state_ != State::Open || !conn_) return;
  size_t limit = config_->transport.datagram_send_buffer;
  // The size was tested by send_datagram on the caller's thread, but the limit may have changed
  // before this ran on the strand. Too large a datagram is dropped without notice.
  if (data.size() > max_datagram() || data.size() > limit) return;
  // As on the receiving side, the oldest make room for the newest.
  while (!dgram_out_.empty() && dgram_out_bytes_ + data.size() > limit) {
    dgram_out_bytes_ -= dgram_out_.front().data.size();
    dgram_out_.pop_front();
  }
  dgram_out_bytes_ += data.size();
  dgram_out_.push_back({std::move(data), now_ns(), 0});
  schedule_flush();
}

Task<varo::Result<Bytes>> ConnImpl::recv_datagram() {
  for (;;) {
    // Datagrams that arrived before the connection ended are still handed out; the error comes
    // after the last of them.
    if (!dgram_in_.empty()) {
      Bytes d = std::move(dgram_in_.front());
      dgram_in_.pop_front();
      dgram_in_bytes_ -= d.size();
      co_return d;
    }
    if (ended()) co_return ended_error();
    co_await dgram_notify_.wait();
    bool stop = co_await cancelled();
    if (stop) co_return varo::fail("cancelled");
  }
}

void ConnImpl::compute_max_datagram() {
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  // A peer that takes no datagrams leaves the limit at 0, and send_datagram then refuses any
  // payload that is not empty.
  if (!remote || remote->max_datagram_frame_size <= kDatagramFrameOverhead) {
    max_datagram_ = 0;
    return;
  }
  size_t by_peer = static_cast<size_t>(remote->max_datagram_frame_size) - kDatagramFrameOverhead;
  const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(conn_);
  // Short header: first byte, destination id, packet number (at most 4), then the AEAD tag.
  size_t overhead = 1 + (dcid ? dcid->datalen : 20) + 4 + kAeadTag + kDatagramFrameOverhead;
  // With an 18-byte destination id the overhead is 1 + 18 + 4 + 16 + 3 = 42, so a 1200-byte packet
  // leaves 1158 for the payload. A peer limit of 65535 gives 65532, and the smaller of the two
  // counts.
  size_t packet = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  size_t by_packet = packet > overhead ? packet - overhead : 0;
  max_datagram_ = std::min(by_peer, by_packet);
}

// ---- packets in ----

void ConnImpl::on_packet(const SocketAddress& from, ByteView data) {
  if (state_ == State::Gone || state_ == State::Draining || !conn_) return;
  if (state_ == State::Closing) {
    // The peer did not see our close yet: repeat it.
    if (!close_packet_.empty()) send_packet(close_packet_.data(), close_packet_.size());
    return;
  }
  // The path is built from the packet's real source and not from peer_, so the library can notice
  // that the peer's address has changed.
  sockaddr_in6 from_sa{};
  from.to_sockaddr_v6(from_sa);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_sa_), sizeof(local_sa_)},
                   {reinterpret_cast<sockaddr*>(&from_sa), sizeof(from_sa)},
                   nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data.data(), data.size(), now_ns());
  if (rv != 0) {
    handle_read_error(rv);
    return;
  }
  // Moves the idle deadline on; a packet that made the library report an error does not get this
  // far.
  last_rx_ = now_ns();
  update_rtt();
  if (state_ == State::Handshaking) after_handshake();
  // Sends acknowledgements and whatever the packet has unblocked. The state is tested again
  // because after_handshake may just have closed the connection.
  if (state_ == State::Handshaking || state_ == State::Open) flush();
}

void ConnImpl::after_handshake() {
  // In TLS 1.3 the client finishes before the server has judged its certificate, so a client waits
  // for the confirmation, which tells it that the server has completed its side too.
  bool done = client_ ? handshake_confirmed_ : handshake_completed_;
  if (!done) return;
  // Only a peer whose certificate the hook accepted gets this far; anything else is refused
  // here too, so that no path turns a failed check into a session.
  if (!peer_check_.accepted || peer_check_.certificate.empty()) {
    // QUIC carries a TLS alert as transport error 0x100 plus the alert number: alert 42 becomes
    // 0x12a, the code recorded here.
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, 42, nullptr, 0);
    close_with(cc, CloseCause{CloseCause::Kind::LocalError, 0x12a,
                              peer_check_.refusal.value_or("the peer was not verified")});
    return;
  }
  gnutls_datum_t selected{};
  std::string alpn;
  if (gnutls_alpn_get_selected_protocol(tls_, &selected) == 0)
    alpn.assign(reinterpret_cast<const char*>(selected.data), selected.size);
  // An empty list in the configuration accepts whatever was agreed, including nothing.
  bool alpn_ok = config_->alpn.empty();
  for (auto& a : config_->alpn) alpn_ok = alpn_ok || a == alpn;
  if (!alpn_ok) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, 120, nullptr, 0);
    // Alert 120 in the same scheme: 0x100 + 0x78 = 0x178.
    close_with(cc, CloseCause{CloseCause::Kind::LocalError, 0x178, "no common application protocol"});
    return;
  }
  {
    std::lock_guard lock(info_mu_);
    peer_cert_ = peer_check_.certificate;
    alpn_ = alpn;
  }
  compute_max_datagram();
  // The library restarts its idle timer on every keep-alive PING it sends, so a silent peer
  // would be kept for longer than the time-out; the connection checks it itself.
  idle_ns_ = static_cast<uint64_t>(std::chrono::nanoseconds(config_->transport.idle_timeout).count());
  // The shorter of the two time-outs applies: with 30 s here and 10 s from the peer it is 10 s. A
  // peer value of 0 means it set none.
  if (const auto* remote = ngtcp2_conn_get_remote_transport_params(conn_);
      remote && remote->max_idle_timeout > 0 && (idle_ns_ == 0 || remote->max_idle_timeout < idle_ns_))
    idle_ns_ = remote->max_idle_timeout;
  // The state and the ready flag change before anyone is woken, so wait_ready() and
  // pending_handshakes() see a finished handshake. A server connection is then offered to
  // accept().
  state_ = State::Open;
  ready_ = true;
  state_notify_.notify();
  if (!client_) endpoint_->announce(shared_from_this());
}

Task<bool> ConnImpl::wait_ready() {
  for (;;) {
    if (ready_) co_return true;
    if (ended()) co_return false;
    co_await state_notify_.wait();
    bool stop = co_await cancelled();
    if (stop) co_return false;
  }
}

void ConnImpl::update_rtt() {
  uint64_t now = now_ns();
  // Refreshed at most once a millisecond, to spare the lock and the query on busy connections; the
  // first call goes through regardless.
  if (now - last_rtt_update_ < 1'000'000 && last_rtt_update_ != 0) return;
  last_rtt_update_ = now;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  std::lock_guard lock(info_mu_);
  rtt_.smoothed = std::chrono::nanoseconds(st.smoothed_rtt);
  rtt_.latest = std::chrono::nanoseconds(st.latest_rtt);
  // The library's largest value means that no sample exists yet, and is shown as 0.
  rtt_.min = std::chrono::nanoseconds(st.min_rtt == UINT64_MAX ? 0 : st.min_rtt);
  rtt_.variation = std::chrono::nanoseconds(st.rttvar);
}

void ConnImpl::handle_read_error(int rv) {
  switch (rv) {
    // The peer has closed, or a stateless reset arrived. Nothing may be sent any more, so the
    // connection just waits out its period in silence.
    case NGTCP2_ERR_DRAINING: {
      CloseCause cause;
      if (reset_received_) {
        cause = {CloseCause::Kind::Reset, 0, ""};
      } else {
        ngtcp2_connection_close_error cc;
        ngtcp2_conn_get_connection_close_error(conn_, &cc);
        // The reason is copied out of the library's memory, as an empty text when the pointer is
        // null.
        std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reason ? cc.reasonlen : 0);
        if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
          cause = {CloseCause::Kind::PeerApplication, cc.error_code, reason};
        else
          cause = {CloseCause::Kind::PeerTransport, cc.error_code, reason};
      }
      set_ended(std::move(cause));
      start_period(State::Draining);
      return;
    }
    // The library asks for the connection to go without a word, so there is neither a close packet
    // nor a waiting period.
    case NGTCP2_ERR_DROP_CONN:
      set_ended({CloseCause::Kind::LocalError, 0, "the connection was dropped"});
      finish();
      return;
    case NGTCP2_ERR_CRYPTO: {
      uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_default(&cc);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
      // The certificate check's own words are preferred; the bare alert number is used when it
      // left none.
      std::string reason = peer_check_.refusal.value_or(fmt::format("TLS alert {}", alert));
      close_with(cc, CloseCause{CloseCause::Kind::LocalError, cc.error_code, reason});
      return;
    }
    default:
      fail(rv);
  }
}

// Translates a library error into the matching QUIC transport error, tells the peer and records
// the library's text as the cause.
void ConnImpl::fail(int liberr) {
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
  close_with(cc, CloseCause{CloseCause::Kind::LocalError, cc.error_code, ngtcp2_strerror(liberr)});
}

void ConnImpl::close_app(uint64_t code, std::string reason) {
  // The first close wins, which lets several owners close the same connection without overwriting
  // its cause.
  if (state_ == State::Closing || state_ == State::Draining || state_ == State::Gone || !conn_) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_application_error(&cc, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                      reason.size());
  // The reason is copied into the cause and not moved, because `cc` points at its bytes until the
  // close packet is written.
  close_with(cc, CloseCause{CloseCause::Kind::Local, code, reason});
}

void ConnImpl::close_with(const ngtcp2_connection_close_error& cc, CloseCause cause) {
  if (state_ == State::Closing || state_ == State::Draining || state_ == State::Gone || !conn_) return;
  // Comes before any sending, so waiters learn of the end even when no packet can be written.
  set_ended(std::move(cause));
  // The library refuses to write a close in these periods, so only the waiting remains.
  if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) {
    start_period(State::Draining);
    return;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::vector<uint8_t> buf(std::max<size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), 1500));
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &cc, now_ns());
  if (n > 0) {
    // Kept because on_packet sends it again to a peer that goes on talking. With nothing to send
    // there is no period to wait for, and the connection finishes at once.
    close_packet_.assign(buf.begin(), buf.begin() + n);
    send_packet(close_packet_.data(), close_packet_.size());
    start_period(State::Closing);
  } else {
    finish();
  }
}

void ConnImpl::set_ended(CloseCause cause) {
  // The exchange lets the first cause through and turns later calls into nothing.
  if (ended_.exchange(true)) return;
  VARO_DEBUG(kTarget, "connection to {} ended: {}", peer_.to_string(), cause.text());
  {
    std::lock_guard lock(info_mu_);
    cause_ = std::move(cause);
  }
  // Reports only incoming connections that failed before they were ready; accept() would otherwise
  // give no sign of them.
  if (!client_ && !ready_ && endpoint_->failure_observer_) {
    auto c = cause_;
    endpoint_->failure_observer_(peer_, *c);
  }
  // Makes send_datagram refuse from now on, on whatever thread it is called.
  max_datagram_ = 0;
  dgram_out_.clear();
  dgram_out_bytes_ = 0;
  // Each kind of waiter is woken so that its loop can see the end. notify() only completes timer
  // waits and runs no coroutine here, so the stream table does not change under the loop below.
  state_notify_.notify();
  tx_notify_.notify();
  open_notify_.notify();
  accept_notify_.notify();
  dgram_notify_.notify();
  for (auto& [id, s] : streams_) {
    // Streams that had already closed keep their own result.
    if (!s->end) s->end = StreamEnd::Lost;
    s->rx_notify.notify();
  }
}

void ConnImpl::start_period(State state) {
  state_ = state;
  // Three probe time-outs, as the QUIC standard asks, give late packets time to arrive: a time-out
  // of 100 ms makes a period of 300 ms.
  uint64_t pto = conn_ ? ngtcp2_conn_get_pto(conn_) : 0;
  period_end_ = now_ns() + 3 * pto;
  // Forces arm_timer to set the timer again for the new deadline.
  armed_expiry_ = 0;
  arm_timer();
}

void ConnImpl::finish() {
  if (state_ == State::Gone) return;
  // Set first, so that a nested call returns at once.
  state_ = State::Gone;
  if (!ended_) set_ended({CloseCause::Kind::LocalError, 0, "closed"});
  timer_.cancel();
  // The endpoint's table may hold the last reference, and remove() drops it; this one keeps the
  // object alive until release() is done.
  auto self = shared_from_this();
  endpoint_->remove(self);
  release();
}

void ConnImpl::shut_down() {
  close_app(0, "closed");
}

// ---- timers ----

void ConnImpl::arm_timer() {
  if (state_ == State::Gone || !conn_) return;
  uint64_t expiry = (state_ == State::Closing || state_ == State::Draining) ? period_end_ : ngtcp2_conn_get_expiry(conn_);
  // The connection's own idle deadline competes with the library's next expiry, and the earlier
  // one is used.
  if (state_ == State::Open && idle_ns_ > 0) expiry = std::min(expiry, last_rx_ + idle_ns_);
  // Flushes are frequent and the deadline often stays the same, so setting the timer again is
  // skipped.
  if (expiry == armed_expiry_) return;
  armed_expiry_ = expiry;
  if (expiry == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  // Setting a new time cancels the earlier wait, whose handler then sees an error code.
  timer_.expires_at(to_time_point(expiry));
  // A weak reference: the wait lives in the timer this connection owns.
  timer_.async_wait([weak = weak_from_this(), expiry](const boost::system::error_code& ec) {
    auto self = weak.lock();
    // A handler may already be queued when the timer is moved, and it then runs without an error.
    // Comparing expiries filters it out.
    if (ec || !self || self->armed_expiry_ != expiry) return;
    self->armed_expiry_ = 0;
    self->on_timer();
  });
}

void ConnImpl::on_timer() {
  if (state_ == State::Gone || !conn_) return;
  uint64_t now = now_ns();
  if (state_ == State::Closing || state_ == State::Draining) {
    // A wake before the period's end only sets the timer again.
    if (now >= period_end_) finish();
    else arm_timer();
    return;
  }
  // An idle connection ends without a close packet: the peer is taken to be gone.
  if (state_ == State::Open && idle_ns_ > 0 && now >= last_rx_ + idle_ns_) {
    set_ended({CloseCause::Kind::IdleTimeout, 0, ""});
    finish();
    return;
  }
  // Lets the library act on whatever was due, such as a lost packet or a keep-alive; the flush at
  // the end then sends the result.
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv != 0) {
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      set_ended({CloseCause::Kind::IdleTimeout, 0, ""});
      finish();
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      set_ended({CloseCause::Kind::IdleTimeout, 0, "the handshake timed out"});
      finish();
    } else {
      fail(rv);
    }
    return;
  }
  flush();
}

// ---- packets out ----

void ConnImpl::schedule_flush() {
  // Many calls during one handler collapse into a single flush. The flag is cleared before that
  // flush runs, so a request made inside it posts another.
  if (flush_posted_) return;
  flush_posted_ = true;
  asio::post(strand(), [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->flush();
  });
}

bool ConnImpl::send_packet(const uint8_t* data, size_t len) {
  auto status = endpoint_->io_->try_send(peer_, ByteView(data, len));
  if (status == SendStatus::Sent) return true;
  // Saved, not dropped: the library has already counted the packet as sent, and losing it would
  // cost a retransmission.
  blocked_packet_.assign(data, data + len);
  // One request for a wake-up is enough. Its callback is weak, like the endpoint's, and posts to
  // the strand.
  if (!waiting_writable_) {
    waiting_writable_ = true;
    std::weak_ptr<ConnImpl> weak = shared_from_this();
    endpoint_->io_->wake_when_writable([weak] {
      auto self = weak.lock();
      if (!self) return;
      asio::post(self->strand(), [self] {
        self->waiting_writable_ = false;
        self->flush();
      });
    });
  }
  return false;
}

// True when the way is free for new packets. While a wake-up is pending it does not even try the
// socket.
bool ConnImpl::send_blocked() {
  if (blocked_packet_.empty()) return true;
  if (waiting_writable_) return false;
  // Moved out first, because send_packet may store the same bytes in blocked_packet_ again.
  auto packet = std::move(blocked_packet_);
  blocked_packet_.clear();
  return send_packet(packet.data(), packet.size());
}

// Returns false when the flush has to stop, either because the socket is full or because the
// connection has failed. Running out of datagrams or of congestion room gives true.
bool ConnImpl::write_datagrams(ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi, uint64_t ts, size_t& packets) {
  uint8_t buf[2048];
  size_t size = std::min(sizeof(buf), ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  while (!dgram_out_.empty() && packets < kPacketsPerFlush) {
    auto& d = dgram_out_.front();
    // Testing ts against queued_at first keeps the unsigned subtraction from wrapping round.
    if ((ts > d.queued_at && ts - d.queued_at > kDatagramMaxAgeNs) || d.tries >= 2) {
      dgram_out_bytes_ -= d.data.size();
      dgram_out_.pop_front();
      continue;
    }
    int accepted = 0;
    ngtcp2_vec v{d.data.data(), d.data.size()};
    ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf, size, &accepted,
                                                 NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, 1, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_INVALID_ARGUMENT) {  // over the peer's limit: never sendable
        dgram_out_bytes_ -= d.data.size();
        dgram_out_.pop_front();
        continue;
      }
      fail(static_cast<int>(n));
      return false;
    }
    // A packet may be produced without the datagram, so its fate is read from `accepted` and not
    // from the packet's size.
    if (accepted) {
      dgram_out_bytes_ -= d.data.size();
      dgram_out_.pop_front();
    } else if (n > 0) {
      ++d.tries;  // the packet filled up with other frames; a datagram that never fits goes
    }
    if (n == 0) return true;  // congestion or pacing: try again on the next pass
    ++packets;
    if (!send_packet(buf, static_cast<size_t>(n))) return false;
  }
  return true;
}

// Repeatedly offers the first stream in the queue to the library and sends the packets that
// result, until nothing is left, the socket or the congestion window is full, or 64 packets have
// gone.
void ConnImpl::write_streams(ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi, uint64_t ts, size_t& packets) {
  uint8_t buf[2048];
  size_t size = std::min(sizeof(buf), ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  std::vector<std::shared_ptr<Stream>> skipped;
  while (packets < kPacketsPerFlush) {
    std::shared_ptr<Stream> s;
    while (!sendq_.empty()) {
      s = sendq_.front();
      // Streams that have finished, were reset or have left the table are cleared away here, not
      // at the moment it happens.
      if (s->has_pending_send() && streams_.count(s->id)) break;
      s->in_sendq = false;
      sendq_.pop_front();
      s.reset();
    }
    // With no stream to send, an id of -1 still lets the library write acknowledgements, window
    // updates and other control frames.
    int64_t id = -1;
    ngtcp2_vec vecs[16];
    size_t nvec = 0;
    uint64_t offered = 0;
    // Tells the library that more may follow, so it can leave a packet open and fill it with data
    // from several calls.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      id = s->id;
      size_t idx = s->send_index, pos = s->send_pos;
      // Up to 16 pieces are offered in place; the vectors point into the chunks, which must not
      // move until the bytes are acknowledged.
      while (idx < s->chunks.size() && nvec < 16) {
        auto& c = s->chunks[idx];
        if (pos < c.size()) {
          vecs[nvec++] = {c.data() + pos, c.size() - pos};
          offered += c.size() - pos;
        }
        ++idx;
        pos = 0;
      }
      // The end may go along only if this offer reaches the last queued byte. With 100 queued and
      // 60 sent, an offer of 40 carries it and one of 30 does not.
      if (s->fin_queued && s->sent + offered == s->queued) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize accepted = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, size, &accepted, flags, id, vecs, nvec, ts);
    // Handled before the sign of `n`, because bytes can be taken even when the call returns the
    // write-more code.
    if (s && accepted >= 0) {
      // Move the send position forward over the bytes the library took.
      uint64_t left = static_cast<uint64_t>(accepted);
      s->sent += left;
      while (left > 0 && s->send_index < s->chunks.size()) {
        auto& c = s->chunks[s->send_index];
        // With 6 bytes left in the first chunk and 15 taken, 6 finish that chunk and 9 go to the
        // next, leaving send_index one higher and send_pos at 9.
        size_t take = static_cast<size_t>(std::min<uint64_t>(left, c.size() - s->send_pos));
        s->send_pos += take;
        left -= take;
        if (s->send_pos == c.size()) {
          ++s->send_index;
          s->send_pos = 0;
        }
      }
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<uint64_t>(accepted) == offered) s->fin_sent = true;
    }
    if (n < 0) {
      // Not an error: the packet has room left. The loop goes round again with the same stream or
      // the next one, and only a later call completes the packet.
      if (n == NGTCP2_ERR_WRITE_MORE) {
        if (s && !s->has_pending_send()) {
          s->in_sendq = false;
          sendq_.pop_front();
        }
        continue;
      }
      // The problem is this one stream's, so it steps aside and the others go on. A stream blocked
      // by its window is put back only after the loop; putting it back here would make the loop
      // pick it again and again.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (s) {
          sendq_.pop_front();
          s->in_sendq = false;
          if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) skipped.push_back(s);
        }
        continue;
      }
      fail(static_cast<int>(n));
      return;
    }
    // Nothing to send, or congestion control and pacing forbid it for now; the timer or the next
    // packet brings the next try.
    if (n == 0) break;
    // Rotate so that one bulk stream does not starve the others.
    if (s && !sendq_.empty() && sendq_.front() == s) {
      sendq_.pop_front();
      if (s->has_pending_send()) sendq_.push_back(s);
      else s->in_sendq = false;
    }
    ++packets;
    if (!send_packet(buf, static_cast<size_t>(n))) break;
  }
  for (auto& s : skipped) {
    s->in_sendq = false;
    queue_send(s);
  }
}

void ConnImpl::flush() {
  if (!conn_ || (state_ != State::Handshaking && state_ != State::Open)) return;
  // An earlier packet the socket refused goes first, and while it is stuck nothing new is written.
  if (!send_blocked()) return;
  // One time stamp serves the whole pass, and the library's pacing is told the same one at the
  // end.
  uint64_t ts = now_ns();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  size_t packets = 0;
  // Datagrams go ahead of stream data, so a bulk transfer does not hold them until they are stale.
  if (state_ == State::Open && !write_datagrams(ps, pi, ts, packets)) {
    if (conn_ && (state_ == State::Open)) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    arm_timer();
    return;
  }
  // Writing can fail and close the connection, even free the library's state, so both are tested
  // again after each step.
  if (!conn_ || (state_ != State::Handshaking && state_ != State::Open)) return;
  write_streams(ps, pi, ts, packets);
  if (!conn_ || (state_ != State::Handshaking && state_ != State::Open)) return;
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  // A full pass probably left data behind. It goes on in a new handler, which gives other work on
  // the strand its turn, unless the socket is full and its wake-up will resume the sending.
  if (packets >= kPacketsPerFlush && blocked_packet_.empty()) schedule_flush();
  arm_timer();
}

varo::Result<Bytes> ConnImpl::export_keying_material(const std::string& label, const Bytes& context, size_t size) {
  if (!tls_ || !ready_) return varo::fail("the connection is not established");
  Bytes out(size);
  // The TLS exporter: both ends get the same bytes for the same label and context without sending
  // them. It needs the finished handshake, hence the test above.
  int rv = gnutls_prf_rfc5705(tls_, label.size(), label.data(), context.size(),
                              reinterpret_cast<const char*>(context.data()), size, reinterpret_cast<char*>(out.data()));
  if (rv < 0) return varo::fail(std::string("TLS exporter: ") + gnutls_strerror(rv));
  return out;
}

Task<CloseCause> ConnImpl::wait_closed() {
  for (;;) {
    // Returns at once for a connection that has already ended. A cancelled wait gives a made-up
    // cause, although the connection goes on.
    if (auto c = cause()) co_return *c;
    co_await state_notify_.wait();
    bool stop = co_await cancelled();
    if (stop) co_return CloseCause{CloseCause::Kind::Local, 0, "cancelled"};
  }
}

// ---- facades ----

namespace {
// Keeps the body's function object, and what it captured, alive while its coroutine runs.
template <class T, class F>
Task<T> run_body(F body) {
  auto inner = body();
  T out = co_await std::move(inner);
  co_return out;
}

// The body runs on the strand; the caller resumes on its own executor. A cancelled caller
// cancels the body and still waits for it (asio's co_spawn with use_awaitable would let a
// cancellation land after the caller has gone). Bodies are named variables, never
// temporaries inside the co_await expression: GCC 12 may destroy such temporaries twice.
template <class T, class F>
Task<T> on_strand(Strand& strand, F&& body) {
  // Copies or moves the body into this frame, so nothing depends on the caller's function object.
  auto work = run_body<T>(std::decay_t<F>(std::forward<F>(body)));
  auto hop = varo::run_on(strand, std::move(work));
  T out = co_await std::move(hop);
  co_return out;
}
}  // namespace

Connection::Connection(std::shared_ptr<ConnImpl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  // The handler holds the implementation and not this object, which is gone by the time it runs. A
  // connection already closed ignores the request.
  auto impl = impl_;
  asio::post(impl->strand(), [impl] { impl->shut_down(); });
}

bool Connection::is_client() const { return impl_->client(); }

Task<varo::Result<StreamId>> Connection::open_bidi() {
  // As in the awaitables below, the implementation is copied into the frame, so the body on the
  // strand does not go through the facade.
  auto impl = impl_;
  auto body = [impl] { return impl->open_stream(true); };
  co_return co_await on_strand<varo::Result<StreamId>>(impl->strand(), std::move(body));
}
Task<varo::Result<StreamId>> Connection::open_uni() {
  auto impl = impl_;
  auto body = [impl] { return impl->open_stream(false); };
  co_return co_await on_strand<varo::Result<StreamId>>(impl->strand(), std::move(body));
}
Task<varo::Result<StreamId>> Connection::accept_bidi() {
  auto impl = impl_;
  auto body = [impl] { return impl->accept_stream(true); };
  co_return co_await on_strand<varo::Result<StreamId>>(impl->strand(), std::move(body));
}
Task<varo::Result<StreamId>> Connection::accept_uni() {
  auto impl = impl_;
  auto body = [impl] { return impl->accept_stream(false); };
  co_return co_await on_strand<varo::Result<StreamId>>(impl->strand(), std::move(body));
}

Task<varo::Status> Connection::write(StreamId id, std::span<const ByteView> pieces, bool fin) {
  // The views need to stay valid only until this coroutine has started: the bytes are copied
  // before it first suspends and then moved along to the stream.
  std::vector<Bytes> copies;
  copies.reserve(pieces.size());
  for (auto p : pieces) copies.emplace_back(p.begin(), p.end());
  auto impl = impl_;
  auto body = [impl, id, fin, c = std::move(copies)]() mutable { return impl->write(id, std::move(c), fin); };
  co_return co_await on_strand<varo::Status>(impl->strand(), std::move(body));
}

Task<varo::Status> Connection::write(StreamId id, ByteView bytes, bool fin) {
  // The array lives in this frame, so the span stays valid while the inner write runs.
  ByteView one[1] = {bytes};
  std::span<const ByteView> pieces(one);
  co_return co_await write(id, pieces, fin);
}

Task<varo::Status> Connection::finish(StreamId id) {
  // With no pieces, write() skips straight to marking the end of the stream.
  std::span<const ByteView> none;
  co_return co_await write(id, none, true);
}

Task<StreamEnd> Connection::done(StreamId id) {
  auto impl = impl_;
  auto body = [impl, id] { return impl->done(id); };
  co_return co_await on_strand<StreamEnd>(impl->strand(), std::move(body));
}

void Connection::reset(StreamId id, std::uint64_t code) {
  auto impl = impl_;
  asio::post(impl->strand(), [impl, id, code] { impl->reset_stream(id, code); });
}

Task<varo::Result<std::size_t>> Connection::read_some(StreamId id, std::span<std::uint8_t> out) {
  auto impl = impl_;
  // `out` is not copied: the strand writes straight into the caller's buffer, which must stay
  // valid until the await is over. on_strand helps by waiting for the body even after a
  // cancellation.
  auto body = [impl, id, out] { return impl->read_some(id, out); };
  co_return co_await on_strand<varo::Result<size_t>>(impl->strand(), std::move(body));
}

// Reads may come back short: for 10 bytes it may get 4 and then 6. On failure the bytes read so
// far are in `out` and gone from the stream. An empty `out` succeeds without a read.
Task<varo::Status> Connection::read_exact(StreamId id, std::span<std::uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto rest = out.subspan(got);
    auto n = co_await read_some(id, rest);
    if (!n) co_return n.error();
    if (*n == 0) co_return varo::fail("the stream ended");
    got += *n;
  }
  co_return varo::ok();
}

Task<varo::Result<std::optional<Bytes>>> Connection::read_chunk(StreamId id, std::size_t max) {
  auto impl = impl_;
  // A maximum of 0 would return empty chunks without moving on, so at least one byte is asked for.
  auto body = [impl, id, max] { return impl->read_chunk(id, std::max<size_t>(max, 1)); };
  co_return co_await on_strand<varo::Result<std::optional<Bytes>>>(impl->strand(), std::move(body));
}

void Connection::stop_sending(StreamId id, std::uint64_t code) {
  auto impl = impl_;
  asio::post(impl->strand(), [impl, id, code] { impl->stop_stream(id, code); });
}

bool Connection::send_datagram(ByteView payload) {
  // Both tests read atomics, so the answer comes at once on any thread. True means handed over,
  // not sent: the datagram may still be dropped for age, for lack of buffer space or because the
  // connection ends.
  if (impl_->ended() || payload.size() > impl_->max_datagram()) return false;
  auto impl = impl_;
  asio::post(impl->strand(), [impl, d = Bytes(payload.begin(), payload.end())]() mutable {
    impl->queue_datagram(std::move(d));
  });
  return true;
}

std::size_t Connection::max_datagram_size() const { return impl_->max_datagram(); }

Task<varo::Result<Bytes>> Connection::recv_datagram() {
  auto impl = impl_;
  auto body = [impl] { return impl->recv_datagram(); };
  co_return co_await on_strand<varo::Result<Bytes>>(impl->strand(), std::move(body));
}

void Connection::close(std::uint64_t code, std::string reason) {
  auto impl = impl_;
  asio::post(impl->strand(), [impl, code, r = std::move(reason)]() mutable { impl->close_app(code, std::move(r)); });
}

Task<CloseCause> Connection::closed() {
  auto impl = impl_;
  auto body = [impl] { return impl->wait_closed(); };
  co_return co_await on_strand<CloseCause>(impl->strand(), std::move(body));
}

std::optional<CloseCause> Connection::close_cause() const { return impl_->cause(); }
RttFigures Connection::rtt() const { return impl_->rtt(); }
// Set at construction and not changed afterwards, so it is read without the lock.
SocketAddress Connection::peer_address() const { return impl_->peer(); }
Bytes Connection::peer_certificate() const { return impl_->peer_certificate(); }
std::string Connection::alpn() const { return impl_->alpn(); }

Task<varo::Result<Bytes>> Connection::export_keying_material(std::string label, Bytes context, std::size_t size) const {
  auto impl = impl_;
  // The body is a coroutine that uses its captured label and context; run_body keeps the function
  // object alive for as long as it runs.
  auto body = [impl, l = std::move(label), c = std::move(context), size]() -> Task<varo::Result<Bytes>> {
        co_return impl->export_keying_material(l, c, size);
      };
  co_return co_await on_strand<varo::Result<Bytes>>(impl->strand(), std::move(body));
}

Endpoint::Endpoint(asio::any_io_executor executor, std::shared_ptr<PacketIo> io)
    : impl_(std::make_shared<EndpointImpl>(std::move(executor), std::move(io))) {
  impl_->start();
}

Endpoint::~Endpoint() {
  // When the context goes before the strand runs the handler, the handler is destroyed unrun
  // and its guard lets go of the connections instead.
  struct Guard {
    std::shared_ptr<EndpointImpl> impl;
    ~Guard() {
      if (impl) impl->forget();
    }
  };
  auto guard = std::make_shared<Guard>();
  guard->impl = impl_;
  asio::post(impl_->strand_, [guard] {
    // Taking the pointer out disarms the guard, so its destructor does not call forget() after
    // abandon() has done the work.
    auto impl = std::move(guard->impl);
    impl->abandon(0, "closed");
  });
}

void Endpoint::serve(ServerConfigChooser chooser) {
  auto impl = impl_;
  asio::post(impl->strand_, [impl, c = std::move(chooser)]() mutable {
    // Ignored once the endpoint is closed. Until this handler has run, packets from unknown
    // clients are dropped.
    if (!impl->closed_) impl->chooser_ = std::move(c);
  });
}

void Endpoint::serve(std::shared_ptr<const TlsConfig> config) {
  // Gives the same configuration to each address.
  serve([config](const SocketAddress&) { return config; });
}

Task<varo::Result<std::shared_ptr<Connection>, CloseCause>> Endpoint::connect(SocketAddress peer,
                                                                              std::shared_ptr<const TlsConfig> config) {
  auto impl = impl_;
  auto body = [impl, peer, c = std::move(config)] { return impl->connect(peer, c); };
  auto r = co_await on_strand<varo::Result<std::shared_ptr<ConnImpl>, CloseCause>>(impl->strand_, std::move(body));
  if (!r) co_return r.error();
  // The facade is made only for a finished handshake, and from here on dropping it closes the
  // connection.
  co_return std::make_shared<Connection>(std::move(*r));
}

Task<varo::Result<std::shared_ptr<Connection>>> Endpoint::accept() {
  auto impl = impl_;
  auto body = [impl] { return impl->accept(); };
  auto r = co_await on_strand<varo::Result<std::shared_ptr<ConnImpl>>>(impl->strand_, std::move(body));
  if (!r) co_return r.error();
  co_return std::make_shared<Connection>(std::move(*r));
}

Task<int> Endpoint::shut_down(std::uint64_t code, std::string reason) {
  auto impl = impl_;
  // Unlike close(), this completes only when the connections have left the endpoint's table.
  auto body = [impl, code, r = std::move(reason)] { return impl->shut_down(code, r); };
  co_return co_await on_strand<int>(impl->strand_, std::move(body));
}

void Endpoint::on_handshake_failure(std::function<void(const SocketAddress&, const CloseCause&)> observer) {
  auto impl = impl_;
  // The observer is later called on the strand, so it should return quickly: while it runs, the
  // endpoint handles nothing else.
  asio::post(impl->strand_, [impl, o = std::move(observer)]() mutable { impl->failure_observer_ = std::move(o); });
}

void Endpoint::close(std::uint64_t code, std::string reason) {
  auto impl = impl_;
  asio::post(impl->strand_, [impl, code, r = std::move(reason)] { impl->close(code, r); });
}

}  // namespace quic

TlsPeerCheck* tls_peer_check_of(gnutls_session_t session) {
  // Relies on the record that init_tls stored in the session, whose user pointer is the ConnImpl.
  // A session with a different pointer must not be passed in; one with none gives null.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  if (ref == nullptr || ref->user_data == nullptr) return nullptr;
  return &static_cast<quic::ConnImpl*>(ref->user_data)->peer_check();
}

}  // namespace varolink
