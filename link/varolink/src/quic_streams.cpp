// What a QUIC connection carries: stream reads and writes, datagrams both ways, and the write
// loop that turns them into packets for the endpoint's packet I/O.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <fmt/core.h>

#include <cstring>

#include "base/async.h"
#include "base/log.h"
#include "quic_impl.h"

namespace varolink::quic {

// ---- streams ----

std::shared_ptr<Stream> ConnImpl::make_stream(StreamId id) {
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
  if (!remote || is_bidi(s.id) || s.credited || s.closed || !conn_) return;
  s.credited = true;
  ngtcp2_conn_extend_max_streams_uni(conn_, 1);
  schedule_flush();
}

void ConnImpl::maybe_forget(const std::shared_ptr<Stream>& s) {
  if (!s->closed) return;
  bool unread = s->rx.size() > 0 || (s->rx.fin() && !s->rx_stopped);
  if (unread) return;
  streams_.erase(s->id);
}

void ConnImpl::consumed(Stream& s, size_t n) {
  if (n == 0 || !conn_) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  schedule_flush();
}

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
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return varo::fail(std::string("open stream: ") + ngtcp2_strerror(rv));
    co_await open_notify_.wait();
    bool stop = co_await cancelled();
    if (stop) co_return varo::fail("cancelled");
  }
}

Task<varo::Result<StreamId>> ConnImpl::accept_stream(bool bidi) {
  auto& q = bidi ? accept_bidi_ : accept_uni_;
  for (;;) {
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

Task<varo::Status> ConnImpl::write(StreamId id, std::vector<Bytes> pieces, bool fin) {
  const uint64_t window = std::max<uint64_t>(config_->transport.send_window, kChunk);
  for (auto& piece : pieces) {
    size_t pos = 0;
    while (pos < piece.size()) {
      for (;;) {
        auto s = find(id);
        if (ended()) co_return ended_error();
        if (!s || !s->tx.open()) co_return varo::fail("the stream is closed for sending");
        if (unacked_ < window) break;
        co_await tx_notify_.wait();
        bool stop = co_await cancelled();
        if (stop) co_return varo::fail("cancelled");
      }
      auto s = find(id);
      size_t n = std::min(kChunk, piece.size() - pos);
      if (pos == 0 && n == piece.size()) s->tx.append(std::move(piece));
      else s->tx.append(Bytes(piece.begin() + static_cast<std::ptrdiff_t>(pos),
                              piece.begin() + static_cast<std::ptrdiff_t>(pos + n)));
      pos += n;
      unacked_ += n;
      queue_send(s);
      schedule_flush();
    }
  }
  if (fin) {
    auto s = find(id);
    if (ended()) co_return ended_error();
    if (!s || !s->tx.open()) co_return varo::fail("the stream is closed for sending");
    s->tx.finish();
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
    co_await s->rx_notify.wait();
    bool stop = co_await cancelled();
    if (stop) co_return StreamEnd::Lost;
  }
}

Task<varo::Result<size_t>> ConnImpl::read_some(StreamId id, std::span<uint8_t> out) {
  for (;;) {
    auto s = find(id);
    if (!s) co_return varo::fail("no such stream");
    if (s->rx.size() > 0) {
      size_t n = s->rx.read(out);
      consumed(*s, n);
      co_return n;
    }
    if (s->rx.was_reset()) co_return varo::fail(fmt::format("the peer reset the stream with code {}", s->rx.reset_code()));
    if (s->rx_stopped) co_return varo::fail("the stream was stopped");
    if (s->rx.fin()) {
      s->rx.consume_fin();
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

Task<varo::Result<std::optional<Bytes>>> ConnImpl::read_chunk(StreamId id, size_t max) {
  for (;;) {
    auto s = find(id);
    if (!s) co_return varo::fail("no such stream");
    if (s->rx.size() > 0) {
      // Everything waiting, up to `max`, in one piece: one hop to the strand per batch of
      // packets rather than per packet.
      Bytes out = s->rx.take(max);
      consumed(*s, out.size());
      co_return std::optional<Bytes>(std::move(out));
    }
    if (s->rx.was_reset()) co_return varo::fail(fmt::format("the peer reset the stream with code {}", s->rx.reset_code()));
    if (s->rx_stopped) co_return varo::fail("the stream was stopped");
    if (s->rx.fin()) {
      s->rx.consume_fin();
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
  if (!s || !conn_ || s->tx.is_shut()) return;
  s->tx.stop();
  ngtcp2_conn_shutdown_stream_write(conn_, id, code);
  tx_notify_.notify();
  schedule_flush();
}

void ConnImpl::stop_stream(StreamId id, uint64_t code) {
  auto s = find(id);
  if (!s || !conn_ || s->rx_stopped) return;
  s->rx_stopped = true;
  size_t dropped = s->rx.clear();
  if (!s->rx.fin()) ngtcp2_conn_shutdown_stream_read(conn_, id, code);
  s->rx.consume_fin();
  consumed(*s, dropped);
  s->rx_notify.notify();
  maybe_forget(s);
  schedule_flush();
}

// ---- datagrams ----

void ConnImpl::offer_datagram(Bytes data) {
  const size_t limit = config_->transport.datagram_send_buffer;
  if (data.size() > limit) return;
  {
    std::lock_guard lock(dgram_mu_);
    while (!dgram_offered_.empty() && dgram_offered_bytes_ + data.size() > limit) {
      dgram_offered_bytes_ -= dgram_offered_.front().size();
      dgram_offered_.pop_front();
    }
    dgram_offered_bytes_ += data.size();
    dgram_offered_.push_back(std::move(data));
    if (std::exchange(offer_pending_, true)) return;
  }
  // Run at once when the strand is free and this thread runs its context (the packet goes out
  // from the caller, as a plain loop would send it); otherwise queued on the strand.
  asio::dispatch(strand(), [self = shared_from_this()] { self->take_offered_datagrams(); });
}

void ConnImpl::take_offered_datagrams() {
  std::deque<Bytes> offered;
  {
    std::lock_guard lock(dgram_mu_);
    offered.swap(dgram_offered_);
    dgram_offered_bytes_ = 0;
    offer_pending_ = false;
  }
  bool any = false;
  for (auto& d : offered) any |= queue_datagram(std::move(d));
  if (any) flush();
}

bool ConnImpl::queue_datagram(Bytes data) {
  if (state_ != State::Open || !conn_) return false;
  size_t limit = config_->transport.datagram_send_buffer;
  if (data.size() > max_datagram() || data.size() > limit) return false;
  while (!dgram_out_.empty() && dgram_out_bytes_ + data.size() > limit) {
    dgram_out_bytes_ -= dgram_out_.front().data.size();
    dgram_out_.pop_front();
  }
  dgram_out_bytes_ += data.size();
  dgram_out_.push_back({std::move(data), now_ns(), 0});
  return true;
}

std::optional<Bytes> ConnImpl::take_datagram() {
  std::lock_guard lock(dgram_mu_);
  if (dgram_in_.empty()) return std::nullopt;
  Bytes d = std::move(dgram_in_.front());
  dgram_in_.pop_front();
  dgram_in_bytes_ -= d.size();
  return d;
}

void ConnImpl::compute_max_datagram() {
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!remote || remote->max_datagram_frame_size <= kDatagramFrameOverhead) {
    max_datagram_ = 0;
    return;
  }
  size_t by_peer = static_cast<size_t>(remote->max_datagram_frame_size) - kDatagramFrameOverhead;
  const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(conn_);
  // Short header: first byte, destination id, packet number (at most 4), then the AEAD tag.
  size_t overhead = 1 + (dcid ? dcid->datalen : 20) + 4 + kAeadTag + kDatagramFrameOverhead;
  size_t packet = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  size_t by_packet = packet > overhead ? packet - overhead : 0;
  max_datagram_ = std::min(by_peer, by_packet);
}

// ---- packets out ----

void ConnImpl::schedule_flush() {
  if (flush_posted_) return;
  flush_posted_ = true;
  asio::post(strand(), [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->flush();
  });
}

// Packets of one flush go out together (one system call where the packet I/O can batch);
// what a full socket refused waits, in order, for the socket to drain.
uint8_t* ConnImpl::tx_slot() {
  if (tx_storage_.empty()) tx_storage_.resize(kPacketsPerFlush * kTxSlot);
  return tx_storage_.data() + tx_lengths_.size() * kTxSlot;
}

void ConnImpl::send_batch() {
  if (tx_lengths_.empty()) return;
  std::span<const uint8_t> views[kPacketsPerFlush];
  for (size_t i = 0; i < tx_lengths_.size(); ++i) views[i] = {tx_storage_.data() + i * kTxSlot, tx_lengths_[i]};
  std::span<const std::span<const uint8_t>> packets(views, tx_lengths_.size());
  if (!blocked_.empty()) {  // keep the order: behind what already waits
    for (auto p : packets) blocked_.emplace_back(p.begin(), p.end());
    tx_lengths_.clear();
    return;
  }
  size_t sent = 0;
  if (endpoint_->io_->try_send_many(peer_, packets, sent) == SendStatus::WouldBlock) {
    for (size_t i = sent; i < packets.size(); ++i) blocked_.emplace_back(packets[i].begin(), packets[i].end());
    wait_writable();
  }
  tx_lengths_.clear();
}

bool ConnImpl::send_packet(const uint8_t* data, size_t len) {
  if (blocked_.empty() && endpoint_->io_->try_send(peer_, ByteView(data, len)) == SendStatus::Sent) return true;
  blocked_.emplace_back(data, data + len);
  wait_writable();
  return false;
}

void ConnImpl::wait_writable() {
  if (waiting_writable_) return;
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

bool ConnImpl::send_blocked() {
  if (blocked_.empty()) return true;
  if (waiting_writable_) return false;
  std::vector<std::span<const uint8_t>> views(blocked_.begin(), blocked_.end());
  size_t sent = 0;
  auto status = endpoint_->io_->try_send_many(peer_, views, sent);
  blocked_.erase(blocked_.begin(), blocked_.begin() + static_cast<std::ptrdiff_t>(sent));
  if (status == SendStatus::Sent) return true;
  wait_writable();
  return false;
}

bool ConnImpl::write_datagrams(ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi, uint64_t ts, size_t& packets) {
  size_t size = std::min(kTxSlot, ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  while (!dgram_out_.empty() && packets < kPacketsPerFlush) {
    auto& d = dgram_out_.front();
    if ((ts > d.queued_at && ts - d.queued_at > kDatagramMaxAgeNs) || d.tries >= 2) {
      dgram_out_bytes_ -= d.data.size();
      dgram_out_.pop_front();
      continue;
    }
    int accepted = 0;
    ngtcp2_vec v{d.data.data(), d.data.size()};
    uint8_t* buf = tx_slot();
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
    if (accepted) {
      dgram_out_bytes_ -= d.data.size();
      dgram_out_.pop_front();
    } else if (n > 0) {
      ++d.tries;  // the packet filled up with other frames; a datagram that never fits goes
    }
    if (n == 0) return true;  // congestion or pacing: try again on the next pass
    ++packets;
    tx_lengths_.push_back(static_cast<size_t>(n));
  }
  return true;
}

void ConnImpl::write_streams(ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi, uint64_t ts, size_t& packets) {
  size_t size = std::min(kTxSlot, ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  std::vector<std::shared_ptr<Stream>> skipped;
  while (packets < kPacketsPerFlush) {
    std::shared_ptr<Stream> s;
    while (!sendq_.empty()) {
      s = sendq_.front();
      if (s->tx.has_pending() && streams_.count(s->id)) break;
      s->in_sendq = false;
      sendq_.pop_front();
      s.reset();
    }
    int64_t id = -1;
    ngtcp2_vec vecs[16];
    size_t nvec = 0;
    uint64_t offered = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      id = s->id;
      ByteView views[16];
      nvec = s->tx.gather(views, offered);
      for (size_t i = 0; i < nvec; ++i) vecs[i] = {const_cast<uint8_t*>(views[i].data()), views[i].size()};
      if (s->tx.fin_with(offered)) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize accepted = -1;
    uint8_t* buf = tx_slot();
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, size, &accepted, flags, id, vecs, nvec, ts);
    if (s && accepted >= 0) {
      s->tx.advance(static_cast<uint64_t>(accepted), (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0);
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        if (s && !s->tx.has_pending()) {
          s->in_sendq = false;
          sendq_.pop_front();
        }
        continue;
      }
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
    if (n == 0) break;
    // Rotate so that one bulk stream does not starve the others.
    if (s && !sendq_.empty() && sendq_.front() == s) {
      sendq_.pop_front();
      if (s->tx.has_pending()) sendq_.push_back(s);
      else s->in_sendq = false;
    }
    ++packets;
    tx_lengths_.push_back(static_cast<size_t>(n));
  }
  for (auto& s : skipped) {
    s->in_sendq = false;
    queue_send(s);
  }
}

void ConnImpl::flush() {
  if (!conn_ || (state_ != State::Handshaking && state_ != State::Open)) return;
  if (!send_blocked()) return;
  uint64_t ts = now_ns();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  size_t packets = 0;
  if (state_ == State::Open) write_datagrams(ps, pi, ts, packets);
  if (conn_ && (state_ == State::Handshaking || state_ == State::Open)) write_streams(ps, pi, ts, packets);
  // A failure above closed the connection: its close packet went out, the batch is stale.
  if (!conn_ || (state_ != State::Handshaking && state_ != State::Open)) {
    tx_lengths_.clear();
    return;
  }
  send_batch();
  // Before the first round-trip sample the pacer would space the handshake's flights by the
  // initial estimate (333 ms: the client's second flight would wait about 20 ms on a LAN).
  // It starts once a sample exists; the bytes written until then count towards its first step.
  if (!rtt_sampled_) {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn_, &st);
    rtt_sampled_ = st.latest_rtt != 0;
  }
  if (rtt_sampled_) {
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    // The pacer's next slot is usually microseconds away, and the library lets a write through
    // up to a millisecond before it anyway: such a deadline would only wake the timer (and
    // re-arm the reactor's timerfd) after every flush for nothing. With no deadline due now,
    // handling expiry clears just that one.
    if (ngtcp2_conn_get_expiry(conn_) > ts) (void)ngtcp2_conn_handle_expiry(conn_, ts);
  }
  if (packets >= kPacketsPerFlush && blocked_.empty()) schedule_flush();
  arm_timer();
}

varo::Result<Bytes> ConnImpl::export_keying_material(const std::string& label, const Bytes& context, size_t size) {
  if (!tls_ || !ready_) return varo::fail("the connection is not established");
  Bytes out(size);
  int rv = gnutls_prf_rfc5705(tls_, label.size(), label.data(), context.size(),
                              reinterpret_cast<const char*>(context.data()), size, reinterpret_cast<char*>(out.data()));
  if (rv < 0) return varo::fail(std::string("TLS exporter: ") + gnutls_strerror(rv));
  return out;
}

Task<CloseCause> ConnImpl::wait_closed() {
  for (;;) {
    if (auto c = cause()) co_return *c;
    co_await state_notify_.wait();
    bool stop = co_await cancelled();
    if (stop) co_return CloseCause{CloseCause::Kind::Local, 0, "cancelled"};
  }
}

}  // namespace varolink::quic
