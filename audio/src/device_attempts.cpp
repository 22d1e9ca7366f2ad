// The attempt loop shared by the host's and the client's sound threads.
#include "audio/device_attempts.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace varoaudio {

// Repeats a device attempt until a stop is requested, pausing after each failure, and sizes a
// playback thread's next write. The pause waits on a condition variable private to the call with a
// predicate that stays false, so the timeout or the stop token ends it, not a wakeup.
bool pause_unless_stopped(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

void run_device_attempts(std::stop_token stop, const std::function<varo::Status()>& attempt,
                         const std::function<void(const varo::Error&)>& warn, std::chrono::milliseconds retry) {
  bool failed_before = false;
  while (!stop.stop_requested()) {
    auto outcome = attempt();
    if (outcome) {
      failed_before = false;
      continue;
    }
    // A stop requested during a failing attempt drops its error: no warning and no pause.
    if (stop.stop_requested()) return;
    if (!failed_before) warn(outcome.error());
    failed_before = true;
    if (!pause_unless_stopped(stop, retry)) return;
  }
}

std::size_t frames_to_top_up(std::size_t queued, std::size_t buffer, std::size_t most_queued) {
  const std::size_t limit = std::min(buffer, most_queued);
  return queued < limit ? limit - queued : 0;
}

}  // namespace varoaudio
