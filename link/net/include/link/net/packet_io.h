// The packet I/O a QUIC endpoint drives: send to an address, take received packets with their
// source, wake-ups for "something arrived" and "can send again". The `Mux` implements it, so
// the endpoint never touches a socket and never sees a real network address: every peer is a
// link's synthetic address ([100::N]:1) and its own address is [100::]:1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "link/net/addr.h"

namespace varolink {

enum class SendStatus : uint8_t {
  // Handed on (or dropped on purpose: unknown destination, no route, a full relay queue).
  Sent,
  // The socket is full: nothing of this segment went out; call `wake_when_writable` and retry.
  WouldBlock,
};

struct ReceivedPacket {
  SocketAddress from;  // the link's synthetic address
  std::vector<uint8_t> bytes;
};

class PacketIo {
 public:
  virtual ~PacketIo() = default;

  // The endpoint's own address; always [100::]:1.
  virtual SocketAddress local_address() const = 0;

  // Sends one transmit without waiting. With `segment_size` the contents are cut into segments
  // of that size (0 counts as 1), each one datagram; segments before a WouldBlock stay sent.
  virtual SendStatus try_send(const SocketAddress& to, std::span<const uint8_t> contents,
                              std::optional<size_t> segment_size = std::nullopt) = 0;

  // Sends several packets to one destination, each one datagram, in order and without
  // waiting; `sent` says how many went (or were dropped on purpose). WouldBlock when the socket
  // filled before all of them: the rest are the caller's to retry. One system call where the
  // I/O can batch; the default sends them one by one.
  virtual SendStatus try_send_many(const SocketAddress& to, std::span<const std::span<const uint8_t>> packets,
                                   size_t& sent) {
    sent = 0;
    for (auto packet : packets) {
      if (try_send(to, packet) == SendStatus::WouldBlock) return SendStatus::WouldBlock;
      ++sent;
    }
    return SendStatus::Sent;
  }

  // Calls `waker` once, from any thread, when a send may succeed again (at once when there is
  // no socket or it is writable now). The waker must only schedule work, never send itself.
  virtual void wake_when_writable(std::function<void()> waker) = 0;

  // Takes the next received packet without waiting; none when the queue is empty.
  virtual std::optional<ReceivedPacket> try_receive() = 0;
  // Takes up to `max` received packets at once (appended to `out`); how many it took.
  virtual size_t try_receive_many(std::vector<ReceivedPacket>& out, size_t max) {
    size_t n = 0;
    for (; n < max; ++n) {
      auto packet = try_receive();
      if (!packet) break;
      out.push_back(std::move(*packet));
    }
    return n;
  }

  // Calls `waker` once, from any thread, when a packet is waiting (at once when one already
  // is). A later call replaces an earlier waker that has not fired. Call it with no lock of the
  // I/O held: the endpoint may read (and answer) the packets inside the call.
  virtual void wake_when_readable(std::function<void()> waker) = 0;

  // What the transport may assume of this I/O.
  static constexpr size_t kMaxSegmentsPerSend = 1;
  static constexpr size_t kMaxSegmentsPerReceive = 1;
  static constexpr bool kMayFragment = true;
};

}  // namespace varolink
