// Which display the session streams: the display list sent to the client when it changes,
// the choice of another display (asked by the client, the pointer crossing an edge, the
// virtual display, or the window in use moving), and the task that follows the window in use.
#include <fmt/core.h>

#include "base/log.h"
#include "host/session/session.h"
#include "host/desktop/toplevel_windows.h"
#include "host/system/desktop.h"
#include "platform/x11/windows.h"

namespace varopane::host::session {

namespace {

constexpr const char* kTarget = "varopane::host::session";
constexpr uint32_t kDisplayOnly = 1u << 16;  // the display flag alone
constexpr uint32_t kSwitch = 1u | 1u << 8 | 1u << 16;  // stream, rebuild and display

// A failed listing becomes an empty list here, which callers treat as display not found.
// send_display_list asks the service itself because it must tell a failure from an empty list.
std::vector<HostDisplay> read_displays(HostSession& s) {
  auto listed = s.neighbours.services->list_displays();
  return listed ? std::move(*listed) : std::vector<HostDisplay>{};
}

std::optional<HostDisplay> find_display(const std::vector<HostDisplay>& list, uint32_t id) {
  for (auto& d : list)
    if (d.id == id) return d;
  return std::nullopt;
}

std::optional<HostDisplay> display_at(const std::vector<HostDisplay>& list, const varoplatform::WindowBox& box) {
  for (auto& d : list)
    if (d.left == box.left && d.top == box.top && d.right == box.right && d.bottom == box.bottom) return d;
  return std::nullopt;
}

}  // namespace

std::vector<varoproto::DisplayInfo> display_infos(const std::vector<HostDisplay>& displays,
                                                  std::optional<uint32_t> virtual_id) {
  std::vector<varoproto::DisplayInfo> out;
  out.reserve(displays.size());
  for (auto& d : displays) {
    varoproto::displays::DisplayEdges edges{d.id, d.friendly_name, d.left, d.top, d.right, d.bottom, d.scale, d.primary};
    out.push_back(varoproto::displays::describe(edges, virtual_id && *virtual_id == d.id));
  }
  return out;
}

// Stores the display in the session state, then points the injector at it, then asks the stream to
// switch and returns that request's generation. An id found nowhere, the display already streamed
// and a paused video each shorten this to a display-only request.
uint64_t choose_display(HostSession& s, uint32_t id, bool recentre, std::string_view reason) {
  const auto started = s.clock().now();
  std::optional<HostDisplay> found;
  {
    std::lock_guard lk(s.mu);
    found = find_display(s.state.displays, id);
  }
  // The stored list is tried first, as it costs no service call. The fresh read covers a display
  // that appeared after that list was stored, and runs with s.mu released.
  if (!found) found = find_display(read_displays(s), id);
  if (!found) {
    VARO_WARN(kTarget, "session: the client asked for display {}, which is not there", id);
    return s.stream_switch.request(kDisplayOnly);
  }
  const double displays_ms = toplevel::elapsed_ms(started, s.clock().now());
  bool same, paused;
  {
    std::lock_guard lk(s.mu);
    // Compared before the next line overwrites the id, or each choice would look like the same
    // display.
    same = s.state.display.id == id;
    s.state.display = *found;
    // The region belongs to the old display's picture and would map pointer positions wrongly on
    // the new one.
    if (!same) s.state.region.reset();
    paused = s.state.video_paused;
  }
  if (same) return s.stream_switch.request(kDisplayOnly);
  VARO_INFO(kTarget, "session: switching to display {} ({}){}", id, found->friendly_name, reason);
  s.injector->set_display(*found, recentre);
  if (paused) return s.stream_switch.request(kDisplayOnly);
  start_switch_timing(s, id, started, displays_ms);
  return s.stream_switch.request(kSwitch);
}

// Refreshes the stored list, then sends it when it differs from the last one sent or when forced.
// A failed listing returns before anything is touched, so the earlier list stays for
// choose_display.
void send_display_list(HostSession& s, bool force) {
  auto listed = s.neighbours.services->list_displays();
  if (!listed) return;
  varoproto::DisplayList list;
  {
    std::lock_guard lk(s.mu);
    auto& st = s.state;
    st.displays = std::move(*listed);
    if (!st.displays_offered) return;
    if (s.options().follow_pointer) s.injector->set_displays(st.displays);
    std::optional<uint32_t> virtual_id;
    if (st.virtual_display_state) virtual_id = st.virtual_display_state->id;
    list.displays = display_infos(st.displays, virtual_id);
    list.current = st.display.id;
    if (!force && st.sent_displays && !varoproto::displays::list_changed(*st.sent_displays, list)) return;
    // Recorded under the lock, and copied because the send below moves the list away.
    st.sent_displays = list;
  }
  send_control(s, varoproto::ControlMessage(std::move(list)));
}

// Settles on a window only after two equal observations in a row. With A settled on display 1 and
// 1 streamed, the first sight of B on display 2 makes it the candidate, the second settles it and
// returns 2 if input came within two seconds, and a third returns nothing.
std::optional<uint32_t> WindowFollower::observe(std::optional<WindowSeen> seen, uint32_t streamed,
                                                std::optional<std::chrono::nanoseconds> since_input) {
  // Back at the settled window the candidate is dropped, so the sequence A, B, A, B does not
  // settle on B.
  if (confirmed_any_ && confirmed_ == seen) {
    candidate_any_ = false;
    return std::nullopt;
  }
  if (candidate_any_ && candidate_ == seen) {
    bool had_one = confirmed_any_;
    confirmed_any_ = true;
    confirmed_ = seen;
    candidate_any_ = false;
    // The first window settled only sets the starting point. A window is settled even when this
    // test fails, so input arriving later moves nothing until the observation changes again.
    if (seen && seen->display != streamed && had_one && since_input && *since_input <= std::chrono::seconds(2))
      return seen->display;
    return std::nullopt;
  }
  candidate_any_ = true;
  candidate_ = seen;
  return std::nullopt;
}

varo::awaitable<void> follow_window_in_use(std::shared_ptr<HostSession> session) {
  auto& s = *session;
  if (!s.options().follow_focus || s.options().source != CaptureSource::display) co_return;
  {
    std::lock_guard lk(s.windows_mu);
    if (!s.windows) co_return;
  }
  auto& clock = s.clock();
  uint32_t tick = 0;
  WindowFollower follower;
  // Shared with the blocking job, which refills it on a miss. Each job is awaited, so two never
  // touch it at once.
  auto cached = std::make_shared<std::vector<HostDisplay>>();
  std::optional<uint32_t> last_logged;
  // A tick every 33 ms, the first at once; a late tick is not made up: the next one comes a
  // full period after it.
  constexpr auto kPeriod = std::chrono::milliseconds(33);
  auto due = clock.now();
  for (;;) {
    if (tick > 0) {
      auto pause = clock.sleep_until(due);
      co_await std::move(pause);
    }
    // If due was 100 ms and the task wakes at 150 ms, the next tick is due at 183 ms, not 133 ms.
    due = std::max(due, clock.now()) + kPeriod;
    ++tick;
    HostDisplay streamed;
    bool watch;
    {
      std::lock_guard lk(s.mu);
      streamed = s.state.display;
      watch = s.state.displays_offered && s.state.welcomed && !s.state.video_paused;
    }
    if (!watch) continue;
    bool observe_now = tick % 3 == 0;
    // Blocking window calls: the task switcher first (moved onto the streamed display while Alt
    // is held), then, every third tick, the window in front and its display.
    auto look = [session, streamed, observe_now, cached]() -> std::optional<std::optional<WindowSeen>> {
      desktop::follow_input_desktop();
      std::lock_guard lk(session->windows_mu);
      auto& windows = *session->windows;
      varoplatform::WindowBox box{streamed.left, streamed.top, streamed.right, streamed.bottom};
      auto switcher = toplevel::bring_task_switcher(windows, box);
      if (!observe_now) return std::nullopt;
      // The switcher is reported on the streamed display, so opening it asks for no move.
      if (switcher) return std::optional<WindowSeen>(WindowSeen{*switcher, streamed.id});
      auto front = toplevel::foreground_window(windows);
      if (!front) return std::optional<WindowSeen>();
      if (front->second == box) return std::optional<WindowSeen>(WindowSeen{front->first, streamed.id});
      auto d = display_at(*cached, front->second);
      if (!d) {
        *cached = read_displays(*session);
        d = display_at(*cached, front->second);
      }
      if (!d) return std::optional<WindowSeen>();
      return std::optional<WindowSeen>(WindowSeen{front->first, d->id});
    };
    auto looked = co_await varo::run_blocking(std::move(look));
    if (!looked) continue;
    auto seen = *looked;
    std::optional<std::chrono::nanoseconds> since_input;
    {
      std::lock_guard lk(s.activity_mu);
      if (s.last_input) since_input = std::max(clock.now() - *s.last_input, varo::Clock::duration::zero());
    }
    if (seen && last_logged != seen->display) {
      last_logged = seen->display;
      VARO_INFO(kTarget, "session: the window in use is on display {} (streamed: {}; the client's last key or click {})",
                seen->display, streamed.id,
                since_input ? fmt::format("{} ms ago",
                                          std::chrono::duration_cast<std::chrono::milliseconds>(*since_input).count())
                            : std::string("never"));
    }
    if (auto to = follower.observe(seen, streamed.id, since_input)) {
      // A blocking job, because choose_display may list the displays. If this id became the
      // streamed one meanwhile, it ends there as a display-only request.
      auto choose = [session, to = *to] { choose_display(*session, to, true, ", following the window in use"); };
      co_await varo::run_blocking(std::move(choose));
    }
  }
}

}  // namespace varopane::host::session
