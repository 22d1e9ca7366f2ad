// The timing of a display switch: started by the display choice, filled in by the stream build,
// counted by the pointer moves the control loop handles meanwhile, and reported once by the
// video sender when the new display's first key frame goes out.
#include <fmt/core.h>

#include "host/session/session.h"

namespace varopane::host::session {

namespace {

using Duration = varo::Clock::duration;

// Milliseconds from `since` to `now`; a time after now counts as 0.
double ms_between(varo::Clock::time_point since, varo::Clock::time_point now) {
  if (since >= now) return 0;
  return std::chrono::duration<double, std::milli>(now - since).count();
}

}  // namespace

void start_switch_timing(HostSession& s, uint32_t display, varo::Clock::time_point started, double displays_ms) {
  std::optional<varo::Clock::time_point> last_move;
  {
    std::lock_guard lk(s.activity_mu);
    last_move = s.last_pointer_motion;
  }
  SwitchTiming t;
  t.started = started;
  t.display = display;
  t.stage_ms[size_t(SwitchStage::displays)] = displays_ms;
  t.last_move = last_move;
  std::lock_guard lk(s.switch_mu);
  s.switch_timing = t;
}

void note_switch_stage(HostSession& s, SwitchStage stage, double ms, bool add) {
  std::lock_guard lk(s.switch_mu);
  if (!s.switch_timing.started) return;
  auto& slot = s.switch_timing.stage_ms[size_t(stage)];
  slot = add ? slot + ms : ms;
}

void count_pointer_move(SwitchTiming& t, varo::Clock::time_point now) {
  if (!t.started) return;
  if (t.last_move) {
    Duration age = *t.last_move > now ? Duration::zero() : now - *t.last_move;
    if (age < std::chrono::milliseconds(250)) {
      auto from = std::max(*t.started, *t.last_move);
      Duration gap = from > now ? Duration::zero() : now - from;
      t.longest_gap = std::max(t.longest_gap, gap);
    }
  }
  t.moves += 1;
  t.last_move = now;
}

std::optional<SwitchTiming> take_switch_report(HostSession& s) {
  std::lock_guard lk(s.switch_mu);
  auto& t = s.switch_timing;
  if (!t.started || !t.first_frame) return std::nullopt;
  SwitchTiming copy = t;
  t.started.reset();
  return copy;
}

std::string switch_report(SwitchTiming t, varo::Clock::time_point now) {
  if (!t.started) return {};
  // A move still going on (the last one less than 250 ms ago) counts its open gap.
  if (t.last_move && (*t.last_move > now || now - *t.last_move < std::chrono::milliseconds(250))) {
    auto from = std::max(*t.started, *t.last_move);
    if (from < now) t.longest_gap = std::max(t.longest_gap, Duration(now - from));
  }
  double took = ms_between(*t.started, now);
  double first = t.first_frame ? ms_between(*t.first_frame, now) : 0;
  double gap = std::chrono::duration<double, std::milli>(std::max(t.longest_gap, Duration::zero())).count();
  std::string pointer = gap == 0 && t.moves == 0
                            ? std::string("no pointer moves meanwhile")
                            : fmt::format("{} pointer moves handled meanwhile, longest gap {:.0f} ms", t.moves, gap);
  const auto& m = t.stage_ms;
  return fmt::format(
      "session: switch to display {} took {:.0f} ms (displays {:.0f}, old capture {:.0f}, old encoder {:.0f}, gpu "
      "{:.0f}, encoder {:.0f}, capture {:.0f} [device {:.0f}, duplication {:.0f}], first frame {:.0f}); {}",
      t.display, took, m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], first, pointer);
}

}  // namespace varopane::host::session
