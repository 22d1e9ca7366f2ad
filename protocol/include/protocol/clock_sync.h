// The session's clocks: the microsecond wall clock both ends stamp with, and the client's
// estimate of the host's clock from ping and pong samples.
#pragma once

#include "protocol/records.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace varoproto {

namespace clock {
// Microseconds since 1970-01-01 00:00 UTC on this computer's wall clock; 0 before 1970.
std::int64_t now_micros();
}  // namespace clock

// The client's last clock samples from ping and pong; the estimates use the sample with the
// smallest round trip.
class ClockSync {
 public:
  struct Sample {
    std::int64_t round_trip = 0;  // microseconds
    std::int64_t offset = 0;      // host clock minus client clock, microseconds
    friend bool operator==(const Sample&, const Sample&) = default;
  };
  static constexpr std::size_t kDefaultLimit = 16;

  explicit ClockSync(std::size_t limit = kDefaultLimit) : limit_(limit == 0 ? 1 : limit) {}

  // Adds the sample of a pong that arrived at `now` (client microseconds); ignores a pong
  // sent in the client's future or one whose sums overflow.
  void add_sample(const ClockPong& pong, std::int64_t now);

  std::optional<std::int64_t> min_round_trip() const;
  // The offset of the sample with the smallest round trip (the oldest among equals).
  std::optional<std::int64_t> host_offset() const;
  // The smallest round trip in milliseconds, for the "rttMs" figure.
  std::optional<double> rtt_ms() const;
  // How old a frame stamped `frame_time` (host microseconds) is at client time `now`, in
  // milliseconds; none before the first sample.
  std::optional<double> frame_age_ms(std::int64_t now, std::uint64_t frame_time) const;

  const std::deque<Sample>& samples() const { return samples_; }

 private:
  const Sample* best() const;
  std::size_t limit_;
  std::deque<Sample> samples_;  // oldest first
};

}  // namespace varoproto
