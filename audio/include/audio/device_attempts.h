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

// How many frames a playback thread asks its receive buffer for now: what brings the stream's
// queue up to `most_queued`, never past the `buffer` the stream holds.
std::size_t frames_to_top_up(std::size_t queued, std::size_t buffer, std::size_t most_queued);

// How many samples of a block read from a receive buffer (`sound` samples of sound at its
// front, then silence) a playback thread writes, with `queued` frames in its stream: all the
// sound, and silence only as far as keeps `least_queued` frames queued. So quiet never piles up
// ahead of the next sound, and a packet that comes a little late finds the stream still
// playing what it had.
std::size_t samples_to_write(std::size_t queued, std::size_t sound, std::size_t block, std::size_t least_queued);

}  // namespace varoaudio
