// The wait between reconnect attempts: a table of steps with random jitter.
#pragma once

#include <chrono>
#include <cstdint>

namespace varolink::reconnect {

// The wait before the next reconnect attempt; raises the caller's attempt counter by one.
std::chrono::nanoseconds backoff_delay(std::uint64_t& attempt);
// The same with the 8 jitter bytes given (tests and the pure rule behind backoff_delay).
std::chrono::nanoseconds backoff_delay_with(std::uint64_t attempt, std::uint64_t jitter);

}  // namespace varolink::reconnect
