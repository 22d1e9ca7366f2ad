// How every sound thread treats its device: attempts repeated until stopped, a failed one
// warned about only when the one before did not fail too, and a 1 s pause before the next.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>

#include "base/error.h"

namespace varoaudio {

// Sleeps for `d` unless a stop is asked first; false when stopped.
bool pause_unless_stopped(std::stop_token stop, std::chrono::milliseconds d);

// Runs `attempt` until a stop is asked. An attempt that returns success (stopped, or its
// device is no longer the default) starts again at once; one that fails goes to `warn` unless
// the attempt before failed too, then waits `retry` (cut short by a stop).
void run_device_attempts(std::stop_token stop, const std::function<varo::Status()>& attempt,
                         const std::function<void(const varo::Error&)>& warn,
                         std::chrono::milliseconds retry = std::chrono::seconds(1));

// How many frames a playback thread writes now: what brings the stream's queue up to
// `most_queued`, never past the `buffer` the stream holds.
std::size_t frames_to_top_up(std::size_t queued, std::size_t buffer, std::size_t most_queued);

}  // namespace varoaudio
