// The byte bookkeeping of one QUIC stream, apart from the protocol engine: what the application
// queued, what the engine took and the peer acknowledged, and what arrived and was not yet read.
// Plain data structures, unit-tested without a network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "link/identity/bytes.h"

namespace varolink::quic {

// Sent bytes stay here until the peer acknowledges them: the engine keeps pointers into the
// chunks for retransmission, so a chunk never moves while it lives (a deque of owned buffers).
class SendBuffer {
 public:
  // Queues `bytes` as one chunk (moved in, never copied).
  void append(Bytes bytes);
  // Ends the stream after the queued bytes.
  void finish() { fin_queued_ = true; }

  // Points `out` at the bytes after the send position, chunk by chunk; returns how many
  // entries it filled and sets `offered` to their total.
  size_t gather(std::span<ByteView> out, uint64_t& offered) const;
  // The engine took `n` more bytes (and the end, when `fin` and nothing is left).
  void advance(uint64_t n, bool fin);
  // The peer acknowledged everything below `end`. Frees whole chunks that were sent and are
  // acknowledged; returns how many queued bytes became acknowledged by this call.
  uint64_t ack(uint64_t end);
  // No more sending: this side reset the stream. Its bytes stay until the stream closes.
  void stop() { shut_ = true; }
  // The stream closed: no more sending, and every queued byte counts as acknowledged. Returns
  // how many bytes that released.
  uint64_t close();

  // Bytes queued but not sent, or an end not yet sent, on a stream still open for sending.
  bool has_pending() const { return !shut_ && (sent_ < queued_ || (fin_queued_ && !fin_sent_)); }
  // Whether the end goes with the bytes `gather` offers when they are all taken.
  bool fin_with(uint64_t offered) const { return fin_queued_ && sent_ + offered == queued_; }
  bool fin_queued() const { return fin_queued_; }
  bool fin_sent() const { return fin_sent_; }
  bool is_shut() const { return shut_; }
  bool open() const { return !shut_ && !fin_queued_; }
  uint64_t queued() const { return queued_; }
  uint64_t sent() const { return sent_; }
  uint64_t acked() const { return acked_; }
  bool all_acked() const { return fin_sent_ && acked_ >= queued_; }
  size_t chunks() const { return chunks_.size(); }

 private:
  std::deque<Bytes> chunks_;
  uint64_t chunks_offset_ = 0;  // stream offset of chunks_.front()
  uint64_t queued_ = 0;
  uint64_t sent_ = 0;
  uint64_t acked_ = 0;
  size_t send_index_ = 0;  // chunk holding offset `sent_`
  size_t send_pos_ = 0;    // its position there
  bool fin_queued_ = false;
  bool fin_sent_ = false;
  bool shut_ = false;
};

// Bytes received in order and not yet read, the stream's end, and a reset by the peer.
class ReceiveBuffer {
 public:
  // Keeps a copy of `data` (the engine's buffer is only valid during its callback).
  void push(ByteView data);
  void set_fin() { fin_ = true; }
  void set_reset(uint64_t code) {
    reset_ = true;
    reset_code_ = code;
  }

  // Copies up to `out.size()` bytes out; returns how many.
  size_t read(std::span<uint8_t> out);
  // Takes up to `max` bytes as one buffer; a whole received piece is moved, not copied.
  Bytes take(size_t max);
  // Drops everything unread; returns how many bytes that was.
  size_t clear();

  uint64_t size() const { return bytes_; }
  bool fin() const { return fin_; }
  // The end was read: clears the flag so it is reported once.
  void consume_fin() { fin_ = false; }
  bool was_reset() const { return reset_; }
  uint64_t reset_code() const { return reset_code_; }

 private:
  std::deque<Bytes> pieces_;
  size_t pos_ = 0;  // bytes of pieces_.front() already read
  uint64_t bytes_ = 0;
  bool fin_ = false;
  bool reset_ = false;
  uint64_t reset_code_ = 0;
};

}  // namespace varolink::quic
