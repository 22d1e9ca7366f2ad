// What a QUIC connection carries: stream reads and writes, datagrams both ways, and the write
// loop that turns them into packets for the endpoint's packet I/O.
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/core.h>

#include <cstring>

#include "base/async.h"
#include "base/log.h"
#include "quic_impl.h"

namespace varolink::quic {

// ---- streams ----

std::shared_ptr<Stream> ConnImpl::make_stream(StreamId id) {
  auto s = std::make_shared<Stream>(id, strand());
  std::lock_guard lock(stream_mu_);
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
  // A peer's unidirectional stream is never closed by the library (see credit_read_stream): it
  // is done here once its slot went back, that is once its end was read.
  const bool remote_uni = ((s->id & 1) != 0) == client_ && !is_bidi(s->id);
  if (!s->closed && !(remote_uni && s->credited)) return;
  std::lock_guard lock(stream_mu_);
  const bool unread = s->rx.size() > 0 || (s->rx.fin() && !s->rx_stopped);
  if (unread || s->in_settle) return;  // the settling looks again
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
    const uint64_t seen = accept_ready_.epoch();
    {
      std::lock_guard lock(stream_mu_);
      if (!q.empty()) {
        auto id = q.front();
        q.pop_front();
        co_return id;
      }
    }
    if (auto waited = co_await wait_past(accept_ready_, seen); !waited) co_return std::move(waited).error();
  }
}

// ---- writes, from any thread ----

ConnImpl::Offer ConnImpl::try_offer(const std::shared_ptr<Stream>& s, uint64_t window, Bytes& bytes, bool fin,
                                    uint64_t& number) {
  bool ask = false;
  {
    std::lock_guard lock(stream_mu_);
    if (ended()) return Offer::Ended;
    if (!s || !s->send_open) return Offer::Closed;
    if (!bytes.empty() && unacked_ >= window) return Offer::Full;
    number = offer_locked(*s, std::move(bytes), fin);
    ask = !std::exchange(writes_pending_, true);
  }
  if (ask) ask_to_take_writes();
  return Offer::Taken;
}

uint64_t ConnImpl::offer_locked(Stream& s, Bytes bytes, bool fin) {
  unacked_ += bytes.size();
  if (fin) s.send_open = false;
  write_offers_.push_back({s.id, std::move(bytes), fin});
  return ++offers_made_;
}

// At once when the strand is free and this thread runs its context; otherwise queued on it.
void ConnImpl::ask_to_take_writes() {
  asio::dispatch(strand(), [self = shared_from_this()] { self->take_offered_writes(); });
}

// Returns once the strand has put the bytes in the stream's send buffer: at once when it took
// them inline, otherwise after one wake-up.
Task<varo::Status> ConnImpl::hand_over(std::shared_ptr<Stream> s, uint64_t window, Bytes bytes, bool fin) {
  uint64_t number = 0;
  for (;;) {
    const uint64_t seen = tx_room_.epoch();
    if (number != 0) {
      {
        std::lock_guard lock(stream_mu_);
        if (offers_taken_ >= number) break;
      }
      if (ended()) co_return ended_error();
    } else {
      switch (try_offer(s, window, bytes, fin, number)) {
        case Offer::Taken:
          continue;
        case Offer::Ended:
          co_return ended_error();
        case Offer::Closed:
          co_return varo::fail("the stream is closed for sending");
        case Offer::Full:
          break;
      }
    }
    if (auto waited = co_await wait_past(tx_room_, seen); !waited) co_return waited;
  }
  co_return varo::ok();
}

Task<varo::Status> ConnImpl::write(StreamId id, std::vector<Bytes> pieces, bool fin) {
  const uint64_t window = std::max<uint64_t>(config_->transport.send_window, kChunk);
  auto s = find_any(id);
  for (auto& piece : pieces) {
    const size_t size = piece.size();
    for (size_t pos = 0; pos < size;) {
      const size_t n = std::min(kChunk, size - pos);
      Bytes chunk = n == size ? std::move(piece)
                              : Bytes(piece.begin() + static_cast<std::ptrdiff_t>(pos),
                                      piece.begin() + static_cast<std::ptrdiff_t>(pos + n));
      pos += n;
      auto hand = hand_over(s, window, std::move(chunk), false);
      auto status = co_await std::move(hand);
      if (!status) co_return status;
    }
  }
  if (fin) {
    auto hand = hand_over(s, window, Bytes(), true);
    auto status = co_await std::move(hand);
    if (!status) co_return status;
  }
  co_return varo::ok();
}

bool ConnImpl::hand_over_now(StreamId id, std::vector<Bytes> pieces, bool fin) {
  auto s = find_any(id);
  bool ask = false;
  {
    std::lock_guard lock(stream_mu_);
    if (ended() || !s || !s->send_open) return false;
    for (auto& piece : pieces)
      if (!piece.empty()) offer_locked(*s, std::move(piece), false);
    if (fin) offer_locked(*s, Bytes(), true);
    ask = !std::exchange(writes_pending_, true);
  }
  if (ask) ask_to_take_writes();
  return true;
}

// What writers handed over goes into the streams' send buffers (strand only). Bytes for a
// stream that can no longer send leave the window's count again.
bool ConnImpl::move_offered_writes() {
  auto& offers = offers_taking_;
  {
    std::lock_guard lock(stream_mu_);
    writes_pending_ = false;
    offers_taken_ = offers_made_;
    if (write_offers_.empty()) return false;
    offers.swap(write_offers_);
  }
  uint64_t dropped = 0;
  bool any = false;
  for (auto& o : offers) {
    auto s = find(o.id);
    if (!s || s->closed || !s->tx.open()) {
      dropped += o.bytes.size();
      continue;
    }
    if (!o.bytes.empty()) s->tx.append(std::move(o.bytes));
    if (o.fin) s->tx.finish();
    queue_send(s);
    any = true;
  }
  offers.clear();  // before any writer below runs, which may hand over more
  if (dropped > 0) {
    std::lock_guard lock(stream_mu_);
    unacked_ -= std::min(unacked_, dropped);
  }
  wake_writers();  // those waiting for their bytes to be taken, or for room
  return any;
}

void ConnImpl::take_offered_writes() {
  if (move_offered_writes()) flush();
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

// ---- reads, from any thread ----

// Under the stream lock: bytes (taken by `take`, which says how many), the end, a reset or a
// stop, or nothing yet. What was read is settled on the strand afterwards: its flow-control
// credit goes back to the peer, and a stream whose end was read may be forgotten.
ConnImpl::ReadPoll ConnImpl::poll_read(const std::shared_ptr<Stream>& s,
                                       const std::function<size_t(ReceiveBuffer&)>& take) {
  ReadPoll out;
  bool ask = false;
  {
    std::lock_guard lock(stream_mu_);
    if (s->rx.size() > 0) {
      ask = owe_credit(s, take(s->rx), false);
      out.kind = ReadPoll::Data;
    } else if (s->rx.was_reset()) {
      out = {ReadPoll::Reset, s->rx.reset_code()};
    } else if (s->rx_stopped) {
      out.kind = ReadPoll::Stopped;
    } else if (s->rx.fin()) {
      s->rx.consume_fin();
      s->rx_stopped = true;  // the end was read; nothing more comes
      ask = owe_credit(s, 0, true);
      out.kind = ReadPoll::End;
    }
  }
  if (ask) asio::dispatch(strand(), [self = shared_from_this()] { self->settle_reads(); });
  return out;
}

bool ConnImpl::owe_credit(const std::shared_ptr<Stream>& s, size_t n, bool end) {
  s->unread_credit += n;
  s->end_read = s->end_read || end;
  if (!s->in_settle) {
    s->in_settle = true;
    settle_.push_back(s);
  }
  return !std::exchange(settle_pending_, true);
}

void ConnImpl::settle_reads() {
  struct Owed {
    std::shared_ptr<Stream> stream;
    uint64_t bytes;
    bool end;
  };
  std::vector<Owed> owed;
  {
    std::lock_guard lock(stream_mu_);
    owed.reserve(settle_.size());
    for (auto& s : settle_) {
      owed.push_back({s, std::exchange(s->unread_credit, 0), std::exchange(s->end_read, false)});
      s->in_settle = false;
    }
    settle_.clear();
    settle_pending_ = false;
  }
  if (!conn_) return;
  bool credit = false;
  for (auto& o : owed) {
    if (o.bytes > 0) {
      ngtcp2_conn_extend_max_stream_offset(conn_, o.stream->id, o.bytes);
      ngtcp2_conn_extend_max_offset(conn_, o.bytes);
      credit = true;
    }
    if (o.end) credit_read_stream(*o.stream);
    maybe_forget(o.stream);
  }
  if (credit) flush();
}

varo::Error ConnImpl::read_failure(const ReadPoll& poll) {
  if (poll.kind == ReadPoll::Reset) return varo::Error(fmt::format("the peer reset the stream with code {}", poll.code));
  return varo::Error("the stream was stopped");
}

Task<varo::Status> ConnImpl::wait_past(varo::detail::Notifier& notifier, uint64_t seen) {
  if (ended()) co_return ended_error();
  bool stopped = false;
  try {
    co_await notifier.wait(seen);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    stopped = true;
  }
  if (stopped) co_return varo::fail("cancelled");
  co_return varo::ok();
}

Task<varo::Result<size_t>> ConnImpl::read_some(StreamId id, std::span<uint8_t> out) {
  auto s = find_any(id);
  if (!s) co_return varo::fail("no such stream");
  for (;;) {
    const uint64_t seen = s->readable.epoch();
    size_t got = 0;
    auto poll = poll_read(s, [&](ReceiveBuffer& rx) { return got = rx.read(out); });
    switch (poll.kind) {
      case ReadPoll::Data:
        co_return got;
      case ReadPoll::End:
        co_return size_t{0};
      case ReadPoll::Reset:
      case ReadPoll::Stopped:
        co_return read_failure(poll);
      case ReadPoll::Wait:
        break;
    }
    if (auto waited = co_await wait_past(s->readable, seen); !waited) co_return std::move(waited).error();
  }
}

Task<varo::Result<std::optional<Bytes>>> ConnImpl::read_chunk(StreamId id, size_t max) {
  auto s = find_any(id);
  if (!s) co_return varo::fail("no such stream");
  for (;;) {
    const uint64_t seen = s->readable.epoch();
    // Everything waiting, up to `max`, in one piece.
    Bytes got;
    auto poll = poll_read(s, [&](ReceiveBuffer& rx) {
      got = rx.take(max);
      return got.size();
    });
    switch (poll.kind) {
      case ReadPoll::Data:
        co_return std::optional<Bytes>(std::move(got));
      case ReadPoll::End:
        co_return std::optional<Bytes>();
      case ReadPoll::Reset:
      case ReadPoll::Stopped:
        co_return read_failure(poll);
      case ReadPoll::Wait:
        break;
    }
    if (auto waited = co_await wait_past(s->readable, seen); !waited) co_return std::move(waited).error();
  }
}

Task<varo::Result<Bytes>> ConnImpl::read_to_end(StreamId id, std::span<uint8_t> head, size_t max) {
  auto s = find_any(id);
  if (!s) co_return varo::fail("no such stream");
  {
    std::lock_guard lock(stream_mu_);
    s->wake_at = std::max<uint64_t>(config_->transport.stream_receive_window / 2, 1);
  }
  size_t head_got = 0;
  Bytes body;
  bool too_long = false;
  for (;;) {
    const uint64_t seen = s->readable.epoch();
    auto poll = poll_read(s, [&](ReceiveBuffer& rx) {
      size_t n = rx.read(head.subspan(head_got));
      head_got += n;
      const size_t at = body.size();
      const size_t rest = static_cast<size_t>(rx.size());
      if (rest > 0 && at + rest <= max) {
        body.resize(at + rest);
        n += rx.read(std::span<uint8_t>(body.data() + at, rest));
      } else if (rest > 0) {
        n += rx.clear();
        too_long = true;
      }
      return n;
    });
    if (too_long) co_return varo::fail(fmt::format("the stream carries more than {} bytes", max));
    switch (poll.kind) {
      case ReadPoll::Data:
        continue;
      case ReadPoll::End:
        if (head_got < head.size()) co_return varo::fail("the stream ended");
        co_return std::move(body);
      case ReadPoll::Reset:
      case ReadPoll::Stopped:
        co_return read_failure(poll);
      case ReadPoll::Wait:
        break;
    }
    if (auto waited = co_await wait_past(s->readable, seen); !waited) co_return std::move(waited).error();
  }
}

void ConnImpl::reset_stream(StreamId id, uint64_t code) {
  auto s = find(id);
  if (!s || !conn_ || s->tx.is_shut()) return;
  s->tx.stop();
  {
    std::lock_guard lock(stream_mu_);
    s->send_open = false;
  }
  ngtcp2_conn_shutdown_stream_write(conn_, id, code);
  wake_writers();
  schedule_flush();
}

void ConnImpl::stop_stream(StreamId id, uint64_t code) {
  auto s = find(id);
  if (!s || !conn_) return;
  size_t dropped = 0;
  bool had_fin = false;
  {
    std::lock_guard lock(stream_mu_);
    if (s->rx_stopped) return;
    s->rx_stopped = true;
    dropped = s->rx.clear();
    had_fin = s->rx.fin();
    s->rx.consume_fin();
  }
  if (!had_fin) ngtcp2_conn_shutdown_stream_read(conn_, id, code);
  consumed(*s, dropped);
  wake_readers(*s);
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
  if (move_offered_datagrams()) flush();
}

// Any flush takes what callers offered meanwhile, so that a reply made while the strand was
// busy goes out in the same packet as the acknowledgement the flush was going to send anyway
// (and the post that offered it finds nothing left to do).
bool ConnImpl::move_offered_datagrams() {
  auto& offered = datagrams_taking_;
  {
    std::lock_guard lock(dgram_mu_);
    if (dgram_offered_.empty()) {
      offer_pending_ = false;
      return false;
    }
    offered.swap(dgram_offered_);
    dgram_offered_bytes_ = 0;
    offer_pending_ = false;
  }
  bool any = false;
  for (auto& d : offered) any |= queue_datagram(std::move(d));
  offered.clear();
  return any;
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
  {
    // The flush takes what callers offer until it runs: they need not ask the strand again
    // (a reply made just after a packet arrived goes out with that packet's acknowledgement,
    // and the strand has no second turn to take for it).
    std::lock_guard lock(dgram_mu_);
    offer_pending_ = true;
  }
  // Queued behind whatever the packets just read woke (a reader waiting for a datagram, a
  // stream's reader), not run as the strand's next step: a reply they make at once then leaves
  // in this flush, with the acknowledgement of what it answers, where a flush ahead of them
  // would have sent nothing (or that acknowledgement alone), armed a timer for it and left the
  // reply to a second flush. Deferred: a continuation of this thread's work, which costs the
  // reactor no wake-up.
  asio::defer(strand().get_inner_executor(), [self = shared_from_this()] {
    asio::dispatch(self->strand(), [self] {
      self->flush_posted_ = false;
      self->move_offered_datagrams();
      self->flush();
    });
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
  if (state_ == State::Open) {
    move_offered_writes();
    move_offered_datagrams();
    write_datagrams(ps, pi, ts, packets);
  }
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
