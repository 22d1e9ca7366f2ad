// The send and receive bookkeeping of one QUIC stream.
#include "quic_buffers.h"

#include <algorithm>
#include <cstring>

namespace varolink::quic {

void SendBuffer::append(Bytes bytes) {
  if (bytes.empty()) return;
  queued_ += bytes.size();
  chunks_.push_back(std::move(bytes));
}

// Changes no state, so the same bytes are offered again until advance() reports them taken. Only
// the first chunk starts at send_pos_; the loop resets pos for the rest. With chunks of 5 and 3
// bytes and send_pos_ at 2, it fills two entries of 3 bytes and offered is 6.
size_t SendBuffer::gather(std::span<ByteView> out, uint64_t& offered) const {
  offered = 0;
  size_t n = 0;
  size_t pos = send_pos_;
  for (size_t i = send_index_; i < chunks_.size() && n < out.size(); ++i, pos = 0) {
    const Bytes& c = chunks_[i];
    if (pos >= c.size()) continue;
    out[n++] = ByteView(c.data() + pos, c.size() - pos);
    offered += c.size() - pos;
  }
  return n;
}

void SendBuffer::advance(uint64_t n, bool fin) {
  // Taken before sent_ moves: the end counts as sent only when n covered every byte that was still
  // unsent.
  const uint64_t offered_before = queued_ - sent_;
  sent_ += n;
  uint64_t left = n;
  while (left > 0 && send_index_ < chunks_.size()) {
    const Bytes& c = chunks_[send_index_];
    size_t take = static_cast<size_t>(std::min<uint64_t>(left, c.size() - send_pos_));
    send_pos_ += take;
    left -= take;
    if (send_pos_ == c.size()) {
      ++send_index_;
      send_pos_ = 0;
    }
  }
  if (fin && fin_queued_ && n == offered_before) fin_sent_ = true;
}

uint64_t SendBuffer::ack(uint64_t end) {
  uint64_t newly = 0;
  if (end > acked_) {
    // Both ends are capped at queued_, so nothing beyond the queued bytes is counted. With 10
    // queued, 4 acknowledged and end at 12, newly is 6.
    newly = std::min(end, queued_) - std::min(acked_, queued_);
    acked_ = end;
  }
  // Only chunks the engine has moved past: it may still point into the one being sent.
  while (!chunks_.empty() && send_index_ > 0 && chunks_offset_ + chunks_.front().size() <= acked_) {
    chunks_offset_ += chunks_.front().size();
    chunks_.pop_front();
    --send_index_;
  }
  return newly;
}

uint64_t SendBuffer::close() {
  uint64_t released = queued_ > acked_ ? queued_ - acked_ : 0;
  acked_ = std::max(acked_, queued_);
  shut_ = true;
  return released;
}

void ReceiveBuffer::push(ByteView data) {
  if (data.empty()) return;
  pieces_.emplace_back(data.begin(), data.end());
  bytes_ += data.size();
}

size_t ReceiveBuffer::read(std::span<uint8_t> out) {
  size_t n = 0;
  while (n < out.size() && !pieces_.empty()) {
    Bytes& front = pieces_.front();
    size_t take = std::min(out.size() - n, front.size() - pos_);
    std::memcpy(out.data() + n, front.data() + pos_, take);
    n += take;
    pos_ += take;
    if (pos_ == front.size()) {
      pieces_.pop_front();
      pos_ = 0;
    }
  }
  bytes_ -= n;
  return n;
}

Bytes ReceiveBuffer::take(size_t max) {
  Bytes out;
  if (pieces_.empty() || max == 0) return out;
  Bytes& front = pieces_.front();
  // A piece is moved out only when the result could not be longer: it is all that is unread, or
  // exactly max. Otherwise small pieces are joined by read(): pieces of 3 and 4 bytes with max 10
  // give one buffer of 7.
  if (pos_ == 0 && front.size() <= max && (front.size() == bytes_ || front.size() == max)) {
    out = std::move(front);
    pieces_.pop_front();
  } else if (pos_ == 0 && front.size() > max) {
    out.assign(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(max));
    pos_ = max;
  } else {
    out.resize(static_cast<size_t>(std::min<uint64_t>(max, bytes_)));
    size_t n = read(out);
    out.resize(n);
    // Returns here because read() has already lowered bytes_.
    return out;
  }
  bytes_ -= out.size();
  return out;
}

size_t ReceiveBuffer::clear() {
  size_t dropped = static_cast<size_t>(bytes_);
  pieces_.clear();
  pos_ = 0;
  bytes_ = 0;
  return dropped;
}

}  // namespace varolink::quic
