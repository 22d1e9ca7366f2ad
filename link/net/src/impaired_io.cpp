// The impaired packet path: packets wait in a queue ordered by the time they are due, and one
// pump task hands them to the wrapped I/O when that time comes.
#include "link/net/impaired_io.h"

#include <mutex>
#include <queue>
#include <random>
#include <vector>

namespace varolink {

// Simulates a poor network by losing, delaying and reordering packets before they reach the
// wrapped I/O. Sending draws each packet's fate and queues the survivors under the mutex, then
// kicks the pump if the earliest due time moved forward. The pump takes out what is due, sends it
// unlocked and sleeps until the next due time or a kick. Both sides share this state through a
// shared pointer, so it lives as long as the pump needs it.
struct ImpairedIo::State {
  struct Scheduled {
    varo::Clock::time_point due;
    std::uint64_t order = 0;  // keeps packets due at the same time in sending order
    SocketAddress to;
    std::vector<uint8_t> bytes;
    // With std::greater this puts the earliest packet on top; of two due at the same instant,
    // order 4 leaves before order 5.
    bool operator>(const Scheduled& o) const { return due != o.due ? due > o.due : order > o.order; }
  };

  std::shared_ptr<PacketIo> inner;
  varo::Clock* clock = nullptr;
  // One slot is enough, since a single pending kick makes the pump read the whole queue again.
  varo::Channel<bool> kick{1};
  mutable std::mutex mu;
  Impairments impairments;
  std::mt19937_64 rng;
  std::priority_queue<Scheduled, std::vector<Scheduled>, std::greater<>> queue;
  std::uint64_t next_order = 0;
  Counts counts;
};

namespace {

varo::awaitable<void> pump(std::shared_ptr<ImpairedIo::State> s) {
  for (;;) {
    std::vector<ImpairedIo::State::Scheduled> due;
    varo::Clock::time_point next = varo::Clock::time_point::max();
    {
      std::lock_guard lk(s->mu);
      const auto now = s->clock->now();
      while (!s->queue.empty() && s->queue.top().due <= now) {
        due.push_back(s->queue.top());
        s->queue.pop();
      }
      if (!s->queue.empty()) next = s->queue.top().due;
    }
    std::uint64_t sent = 0, dropped = 0;
    for (auto& p : due) {
      // A full socket when the packet is due loses it, as a full router queue would.
      if (s->inner->try_send(p.to, p.bytes) == SendStatus::Sent) ++sent;
      else ++dropped;
    }
    if (!due.empty()) {
      std::lock_guard lk(s->mu);
      s->counts.sent += sent;
      s->counts.dropped += dropped;
      // Sending took time, so look again for packets that fell due meanwhile before going to
      // sleep.
      continue;
    }
    if (next == varo::Clock::time_point::max()) {
      auto wait = s->kick.receive();
      // An empty receive means the channel was closed, which ends the pump.
      if (!co_await std::move(wait)) co_return;
    } else {
      auto r = co_await varo::race(s->kick.receive(), s->clock->sleep_until(next));
      if (r.index() == 0 && !std::get<0>(r)) co_return;
    }
  }
}

}  // namespace

ImpairedIo::ImpairedIo(varo::Executor executor, std::shared_ptr<PacketIo> inner, Impairments impairments,
                       std::uint64_t seed, varo::Clock& clock)
    : inner_(std::move(inner)), state_(std::make_shared<State>()) {
  state_->inner = inner_;
  // Held by address only, so the clock must outlive the pump.
  state_->clock = &clock;
  state_->impairments = impairments;
  state_->rng.seed(seed);
  pump_ = varo::spawn(executor, pump(state_));
}

ImpairedIo::~ImpairedIo() {
  state_->kick.close();
  pump_.abort();
}

void ImpairedIo::set(Impairments impairments) {
  std::lock_guard lk(state_->mu);
  // Applies to later sends; packets already queued keep their due times.
  state_->impairments = impairments;
}

ImpairedIo::Counts ImpairedIo::counts() const {
  std::lock_guard lk(state_->mu);
  return state_->counts;
}

SendStatus ImpairedIo::try_send(const SocketAddress& to, std::span<const uint8_t> contents,
                                std::optional<size_t> segment_size) {
  auto& s = *state_;
  bool earliest_changed = false;
  {
    std::lock_guard lk(s.mu);
    const auto& im = s.impairments;
    const bool clean = im.delay.count() == 0 && im.jitter.count() == 0 && im.loss <= 0 && im.reorder <= 0;
    // The queue must be empty too, or a packet sent directly would overtake those still waiting.
    if (clean && s.queue.empty()) {
      auto status = inner_->try_send(to, contents, segment_size);
      if (status == SendStatus::Sent) ++s.counts.sent;
      return status;
    }
    // At least 1, so the loop advances. A send of 3000 bytes with segment size 1200 becomes
    // packets of 1200, 1200 and 600, each with its own loss and delay.
    const size_t step = segment_size ? std::max<size_t>(*segment_size, 1) : std::max<size_t>(contents.size(), 1);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const auto now = s.clock->now();
    for (size_t pos = 0; pos < contents.size() || (pos == 0 && contents.empty()); pos += step) {
      const size_t n = std::min(step, contents.size() - pos);
      if (im.loss > 0 && unit(s.rng) < im.loss) {
        ++s.counts.dropped;
      } else {
        auto delay = std::chrono::duration_cast<varo::Clock::duration>(im.delay);
        if (im.jitter.count() > 0) {
          // The draw lies in [0, 1), so jitter only lengthens the delay: 50 ms with 20 ms jitter
          // and a draw of 0.25 gives 55 ms.
          delay += std::chrono::duration_cast<varo::Clock::duration>(im.jitter * unit(s.rng));
        }
        if (im.reorder > 0 && unit(s.rng) < im.reorder) {
          // The extra wait lets packets sent later pass this one.
          delay += std::chrono::duration_cast<varo::Clock::duration>(im.reorder_delay);
          ++s.counts.held_back;
        }
        State::Scheduled p{now + delay, s.next_order++, to, std::vector<uint8_t>(contents.begin() + pos, contents.begin() + pos + n)};
        // Compared before the push, while the top is still the time the pump may be sleeping
        // towards; a later packet needs no kick.
        earliest_changed = earliest_changed || s.queue.empty() || p.due < s.queue.top().due;
        s.queue.push(std::move(p));
      }
      if (contents.empty()) break;
    }
  }
  if (earliest_changed) s.kick.try_send(true);
  // Lost packets report Sent as well, so the caller cannot tell a simulated loss from a delivery.
  return SendStatus::Sent;
}

}  // namespace varolink
