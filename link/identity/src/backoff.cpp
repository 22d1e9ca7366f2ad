// The reconnect back-off: a step table with jitter from the system generator.
#include "link/identity/backoff.h"

#include "base/bytes.h"
#include "link/identity/random.h"

namespace varolink::reconnect {

// Picks a base wait by attempt number, holding at 10 s from attempt 9 on, and scales it by the
// jitter.
std::chrono::nanoseconds backoff_delay_with(std::uint64_t attempt, std::uint64_t jitter) {
  static constexpr double kBase[] = {0.25, 0.5, 1, 1, 2, 2, 3, 5, 5, 10};
  double base = kBase[attempt < 9 ? attempt : 9];
  // The factor runs from 0.75 to just under 1.25: attempt 0 with jitter 500 gives 0.25 s * 1.0 =
  // 250 ms.
  double factor = 0.75 + 0.5 * static_cast<double>(jitter % 1000) / 1000.0;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(base * factor * 1e9));
}

std::chrono::nanoseconds backoff_delay(std::uint64_t& attempt) {
  std::uint64_t n = attempt;
  attempt = n + 1;
  auto jitter = crypto::random_bytes<8>();
  return backoff_delay_with(n, varo::from_be<std::uint64_t>(jitter));
}

}  // namespace varolink::reconnect
