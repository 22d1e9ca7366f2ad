// A packet I/O that wraps another and makes its sending side behave like a poor network:
// delay, jitter, loss and reordering. Tests and benchmarks put it under a QUIC endpoint (or a
// Mux) to see how the link copes, on one machine and without root.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/async.h"
#include "base/clock.h"
#include "link/net/packet_io.h"

namespace varolink {

struct Impairments {
  std::chrono::microseconds delay{0};   // every packet
  std::chrono::microseconds jitter{0};  // plus a random share of this
  double loss = 0;                      // share of packets dropped, 0 to 1
  double reorder = 0;                   // share of packets held back by `reorder_delay` more,
  std::chrono::microseconds reorder_delay{0};  // so later ones overtake them
};

class ImpairedIo final : public PacketIo {
 public:
  // Sends through `inner` on `executor`; `seed` makes the random choices repeatable.
  ImpairedIo(varo::Executor executor, std::shared_ptr<PacketIo> inner, Impairments impairments,
             std::uint64_t seed = 1, varo::Clock& clock = varo::real_clock());
  ~ImpairedIo() override;
  ImpairedIo(const ImpairedIo&) = delete;
  ImpairedIo& operator=(const ImpairedIo&) = delete;

  // Applies to packets sent from now on.
  void set(Impairments impairments);

  struct Counts {
    std::uint64_t sent = 0;     // handed to the inner I/O
    std::uint64_t dropped = 0;  // lost on purpose, or the inner I/O was full when due
    std::uint64_t held_back = 0;  // given the reordering delay
  };
  Counts counts() const;

  SocketAddress local_address() const override { return inner_->local_address(); }
  // Never blocks: a packet is sent at once or scheduled (or dropped as lost).
  SendStatus try_send(const SocketAddress& to, std::span<const uint8_t> contents,
                      std::optional<size_t> segment_size = std::nullopt) override;
  void wake_when_writable(std::function<void()> waker) override { inner_->wake_when_writable(std::move(waker)); }
  std::optional<ReceivedPacket> try_receive() override { return inner_->try_receive(); }
  void wake_when_readable(std::function<void()> waker) override { inner_->wake_when_readable(std::move(waker)); }

  struct State;

 private:
  std::shared_ptr<PacketIo> inner_;
  std::shared_ptr<State> state_;
  varo::Task<void> pump_;
};

}  // namespace varolink
