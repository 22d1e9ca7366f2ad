// The wall clock and the client's clock estimate.
#include "protocol/clock_sync.h"

#include <ctime>
#include <limits>

namespace varoproto {

namespace clock {

std::int64_t now_micros() {
  timespec ts{};
  // A failed read or a time before 1970 gives 0.
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

}  // namespace clock

// Estimates host clock minus client clock, taking the host's reading as made halfway through the
// round trip. Sent 1000, now 1400 and host time 5200 give round trip 400, midpoint 1200 and offset
// 4000.
void ClockSync::add_sample(const ClockPong& pong, std::int64_t now) {
  const std::int64_t sent = pong.clientTime;
  // A client clock that stepped back would give a negative round trip, which best() would then
  // prefer over real ones.
  if (now < sent) return;
  std::int64_t round_trip = 0;
  if (__builtin_sub_overflow(now, sent, &round_trip)) return;
  std::int64_t midpoint = 0;
  // round_trip >= 0, so halving rounds down.
  if (__builtin_add_overflow(sent, round_trip / 2, &midpoint)) return;
  std::int64_t offset = 0;
  if (__builtin_sub_overflow(pong.hostTime, midpoint, &offset)) return;
  samples_.push_back({round_trip, offset});
  while (samples_.size() > limit_) samples_.pop_front();
}

// The shortest round trip leaves the least room for error in the midpoint. On a tie the older
// sample stays. The pointer is into samples_, so it must not be kept across add_sample.
const ClockSync::Sample* ClockSync::best() const {
  const Sample* best = nullptr;
  for (const Sample& s : samples_) {
    if (!best || s.round_trip < best->round_trip) best = &s;
  }
  return best;
}

std::optional<std::int64_t> ClockSync::min_round_trip() const {
  const Sample* s = best();
  if (!s) return std::nullopt;
  return s->round_trip;
}

std::optional<std::int64_t> ClockSync::host_offset() const {
  const Sample* s = best();
  if (!s) return std::nullopt;
  return s->offset;
}

std::optional<double> ClockSync::rtt_ms() const {
  auto rt = min_round_trip();
  if (!rt) return std::nullopt;
  return static_cast<double>(*rt) / 1000.0;
}

std::optional<double> ClockSync::frame_age_ms(std::int64_t now, std::uint64_t frame_time) const {
  auto offset = host_offset();
  if (!offset) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t host_now = 0;
  // The sum can only overflow in the direction of the offset's sign, so that sign picks the limit.
  if (__builtin_add_overflow(now, *offset, &host_now)) host_now = *offset > 0 ? kMax : kMin;
  // The difference of a signed and an unsigned 64-bit value fits in 128 bits.
  const __int128 age = static_cast<__int128>(host_now) - static_cast<__int128>(frame_time);
  // The age is negative when the frame time lies ahead of the estimated host time.
  const std::int64_t clamped =
      age > kMax ? kMax : (age < kMin ? kMin : static_cast<std::int64_t>(age));
  return static_cast<double>(clamped) / 1000.0;
}

}  // namespace varoproto
