// The neighbours' shared parts: the counters and marks every session of the process shares,
// the lock watch that reads them, and the words of the run options.
#include "host/neighbours/neighbours.h"

#include <algorithm>

#include "base/async.h"
#include "base/log.h"

namespace varopane::host {

const char* input_mode_word(InputMode mode) {
  switch (mode) {
    case InputMode::inject: return "inject";
    case InputMode::move_only: return "move-only";
    case InputMode::dry_run: return "dry-run";
  }
  return "inject";
}

HostDisplay placeholder_display() {
  HostDisplay d;
  d.friendly_name = "No display";
  d.right = 1920;
  d.bottom = 1080;
  d.refresh_hz = 60;
  d.primary = true;
  return d;
}

namespace privacy {
Marks& process_marks() {
  static auto* marks = new Marks;  // never freed: threads read the marks until the exit
  return *marks;
}

void lock_watch(uint64_t ticket, bool dry_run, Marks& marks, HostServices& services, varo::Clock& clock) {
  // The host's shutdown takes the lock over: the wait ends early then, in steps a tenth of a
  // second apart.
  const auto deadline = clock.now() + std::chrono::milliseconds(1500);
  while (clock.now() < deadline && !marks.shutting_down.load())
    varo::block_on(clock.sleep_until(std::min(deadline, clock.now() + std::chrono::milliseconds(100))));
  if (marks.lock_ticket.load() != ticket || marks.shutting_down.load() || !marks.lock_owed.load()) return;
  if (marks.live_sessions.load() > 0) {
    VARO_INFO("varopane::host::privacy", "privacy: a new session began: this PC is not locked until the last session ends");
    return;
  }
  if (dry_run) {
    VARO_INFO("varopane::host::privacy", "privacy: the session ended; this PC would be locked now (not with --input dry-run)");
    marks.lock_owed.store(false);
    return;
  }
  if (services.lock_pc()) marks.lock_owed.store(false);
}
}  // namespace privacy

namespace power {
Marks& process_marks() {
  static auto* marks = new Marks;  // never freed: threads read the marks until the exit
  return *marks;
}
}  // namespace power

}  // namespace varopane::host
