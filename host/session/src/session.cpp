// The session record's start and accessors, and the one control queue with its writer.
#include "host/session/session.h"

#include <cmath>

#include <fmt/core.h>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/video/hevc_transform.h"
#include "platform/x11/windows.h"
#include "link/net/addr.h"

namespace varopane::host {

namespace {
constexpr const char* kTarget = "varopane::host::session";
}

std::string to_json(const SessionInfo& info) {
  return varo::json::to_text(info, {varo::json::KeyOrder::AsHeld});
}

// Moves only the general activity time; last_input stays put, so the two can be told apart.
void HostSession::note_activity() {
  std::lock_guard lk(activity_mu);
  last_activity = clock().now();
}

// Input counts as activity as well. The clock is read once and both times are set under one lock,
// so a reader holding activity_mu finds them equal right after an input.
void HostSession::note_input() {
  std::lock_guard lk(activity_mu);
  last_activity = clock().now();
  last_input = last_activity;
}

// Client name, pause, stream and client figures come from one hold of mu, so they belong to the
// same moment; path and round trip were read slightly earlier. Without a description the stream
// stays unset, and the client's figures stay unset until there are some.
SessionInfo HostSession::info() const {
  // The link is asked before the main lock is taken.
  auto figures = link->figures();
  SessionInfo out;
  out.path = std::string(varolink::label(figures.path));
  out.rtt_ms = figures.rtt_ms;
  std::lock_guard lk(mu);
  out.client_name = state.client_name;
  out.paused = state.video_paused;
  if (state.description) {
    auto& d = *state.description;
    // Negative sizes and bitrates are raised to 0 for the report: a width of -1 is shown as 0. The
    // state itself is not changed.
    out.stream = StreamInfo{std::max<int64_t>(d.width, 0), std::max<int64_t>(d.height, 0), d.source,
                            state.display.id, std::max<int64_t>(d.bitrate, 0),
                            state.figures.measured_fps, state.figures.measured_kbps};
  }
  if (state.client_figures) {
    out.client_fps = state.client_figures->fps;
    out.client_decode_ms = state.client_figures->codecMs;
    out.client_frame_age_ms = state.client_figures->frameAgeMs;
  }
  return out;
}

std::string HostSession::fmt_status() const {
  std::lock_guard lk(mu);
  if (!state.description) return fmt::format("{}: no stream", state.client_name);
  return fmt::format("{}: {}x{} {} on display {}", state.client_name, state.description->width,
                     state.description->height, state.description->source, state.display.id);
}

namespace session {

// Allows about 73,728 bits per frame, then applies a floor and a cap. At 60 fps that is about
// 4,423,680; at 10 fps about 737,280, which the floor lifts to 1,000,000.
int64_t starting_bitrate(uint32_t fps, int64_t max_bitrate) {
  double f = double(fps) * 921600.0 * 0.08;
  // Casting NaN or a double beyond the int64_t range is undefined in C++, so both are settled
  // before the cast. The limit of 9.2e18 lies just under the largest int64_t, about 9.223e18.
  int64_t v = std::isnan(f) ? 0 : f >= 9.2e18 ? std::numeric_limits<int64_t>::max() : int64_t(f);
  // The cap is applied last and so beats the floor: a max_bitrate of 500,000 gives 500,000, not
  // 1,000,000.
  return std::min(max_bitrate, std::max<int64_t>(1'000'000, v));
}

// Counts from the session clock's own epoch, so compare it only with other readings of that clock.
double seconds_now(const HostSession& session) {
  return std::chrono::duration<double>(session.clock().now().time_since_epoch()).count();
}

// Encodes at once and queues the bytes without waiting; write_control_stream does the sending. The
// caller gets no word on whether the message was queued or written.
void send_control(HostSession& session, const varoproto::ControlMessage& message) {
  auto text = message.encode();
  session.control_queue.try_send(varolink::Bytes(text.begin(), text.end()));
}

// The message must be queued before the marker. The writer takes items in order, and with the two
// swapped it would close the link before the reason was sent.
void send_bye(HostSession& session, std::string reason, varolink::CloseCode code) {
  send_control(session, varoproto::ControlMessage(varoproto::ByeBody{std::move(reason)}));
  session.control_queue.try_send(ControlEnd{code});
}

// The host's writer: a message that cannot be written (too large, or the stream or the
// connection failed) is dropped without a word and the writer goes on; the end marker of a
// "bye" closes the link.
varo::awaitable<void> write_control_stream(varo::Channel<ControlItem> queue,
                                           std::shared_ptr<varolink::LinkSession> link, varo::Clock* clock) {
  for (;;) {
    auto next = queue.receive();
    auto item = co_await std::move(next);
    if (!item) co_return;
    if (auto* end = std::get_if<ControlEnd>(&*item)) {
      // Leaves the bye just written 150 ms to get out before the link is closed under it.
      auto pause = clock->sleep_for(std::chrono::milliseconds(150));
      co_await std::move(pause);
      link->close(end->code, "closed");
      // The writer does not stop at the marker. It keeps emptying the queue until the queue itself
      // is closed, which is what ends this coroutine.
      continue;
    }
    // A reference into item, which lives in the coroutine's frame and so lasts until the write
    // below has finished.
    auto& bytes = std::get<varolink::Bytes>(*item);
    if (link->connection()->close_cause()) continue;  // closed after a bye: later messages are lost
    auto write = link->send_control(bytes);
    // A failure drops this message alone: a link that is going down ends the session through
    // its own close, and one that is not loses no more than the message.
    (void)co_await std::move(write);
  }
}

namespace {

varo::awaitable<void> tick_gamepads(std::shared_ptr<HostSession> session) {
  for (;;) {
    auto pause = session->clock().sleep_for(std::chrono::milliseconds(250));
    co_await std::move(pause);
    // Taken after the pause and released at the end of each round, so the mutex is never held
    // while the coroutine is suspended. The pads may not be open, hence the null test.
    std::lock_guard lk(session->gamepads_mu);
    if (session->gamepads) session->gamepads->release_silent();
  }
}

// Has no end of its own; it runs until its task is aborted. The injector is set in start before
// this is spawned.
varo::awaitable<void> tick_input(std::shared_ptr<HostSession> session) {
  for (;;) {
    auto pause = session->clock().sleep_for(std::chrono::milliseconds(100));
    co_await std::move(pause);
    session->injector->repeat_pen();
  }
}

}  // namespace

// Picks a display, fills in the session, announces it to the power and privacy neighbours, then
// spawns the workers and gives them to the control loop. A link whose inbox cannot be taken yields
// null before any counter is raised or task spawned.
std::shared_ptr<HostSession> start(varo::Executor executor, std::shared_ptr<varolink::LinkSession> link,
                                   SessionNeighbours neighbours, HandOver hand_over) {
  auto inbox = link->take_inbox();
  if (!inbox) return nullptr;
  auto& services = *neighbours.services;
  auto& options = *neighbours.options;

  std::vector<HostDisplay> displays;
  if (auto listed = services.list_displays()) displays = std::move(*listed);
  HostDisplay display = placeholder_display();
  // Tried in order: the configured id, the primary display, the first in the list, and finally the
  // placeholder. With displays A and B, B primary, and a configured id of C, the choice is B. The
  // pointer refers into displays, so the choice is copied out below.
  const HostDisplay* chosen = nullptr;
  if (options.display)
    for (auto& d : displays)
      if (d.id == *options.display) chosen = &d;
  if (!chosen)
    for (auto& d : displays)
      if (d.primary) {
        chosen = &d;
        break;
      }
  if (!chosen && !displays.empty()) chosen = &displays.front();
  if (chosen) display = *chosen;

  // Must come before neighbours is copied into the session, or the session would keep the empty
  // registry.
  if (!neighbours.encoders) neighbours.encoders = varoplatform::libavcodec_registry();
  auto s = std::make_shared<HostSession>();
  s->executor = executor;
  s->neighbours = neighbours;
  s->link = link;
  s->injector = services.make_injector(options.input, display, options.scroll_speed);
  if (options.source == CaptureSource::display) {
    s->virtual_display = services.find_virtual_display();
    s->windows = services.open_windows();
  }
  s->last_activity = neighbours.clock->now();
  {
    // No lock is needed yet: no other task or thread has been given the session.
    auto& st = s->state;
    st.client_name = link->peer_strings().second;
    st.max_bitrate = options.max_bitrate;
    // Without an explicit limit the ceiling is 100,000,000, whatever max_bitrate holds; a given
    // limit of 20,000,000 is also the ceiling. The starting bitrate is capped by max_bitrate in
    // both cases.
    st.ceiling = options.max_bitrate_given ? options.max_bitrate : 100'000'000;
    st.target = st.bitrate = starting_bitrate(options.fps, options.max_bitrate);
    st.frame_rate = options.fps;
    st.displays = displays;
    st.display = display;
  }
  VARO_INFO(kTarget, "session: {} connected", varo::quote(link->peer_strings().second));

  // Each count is raised before the call that follows it, so keep-awake and the covers already
  // find this session counted.
  neighbours.power->watching_clients.fetch_add(1);
  neighbours.power->pokes.fetch_add(1);
  services.wake_keep_awake();
  neighbours.privacy->live_sessions.fetch_add(1);
  services.refresh_covers();
  if (options.input != InputMode::dry_run) s->injector->nudge();

  std::vector<varo::Task<void>> tasks;
  tasks.push_back(varo::spawn(executor, write_control_stream(s->control_queue, link, neighbours.clock)));
  tasks.push_back(varo::spawn(executor, send_video(s, s->frame_queue)));
  {
    std::lock_guard lk(s->pipeline_mu);
    // The thread holds its own reference to the session, which therefore lives at least as long as
    // run_pipeline. The stop token is not passed on, so a stop request on the thread does not
    // reach the pipeline by this route.
    auto body = [s](std::stop_token) { run_pipeline(s); };
    // If the system refuses a thread, the optional stays empty, and that is how the failure is
    // noticed below.
    try {
      s->pipeline.emplace("varopane-pipeline", std::move(body));
    } catch (const std::system_error&) {
    }
  }
  bool have_pipeline = false;
  {
    std::lock_guard lk(s->pipeline_mu);
    have_pipeline = s->pipeline.has_value();
  }
  if (!have_pipeline) {
    VARO_ERROR(kTarget, "session: no thread for the pipeline worker");
    // The session still starts without its pipeline; closing the switch marks that no worker will
    // serve it.
    s->stream_switch.close();
  }
  // Spawning order and abort order differ: the follower starts before the pads but is stored after
  // the pen. The handles are kept in locals so that each order can be set separately.
  auto supervisor = varo::spawn(executor, supervise_stream(s));
  auto previews = varo::spawn(executor, run_display_previews(s));
  auto follower = varo::spawn(executor, follow_window_in_use(s));
  auto window_previews = varo::spawn(executor, serve_window_previews(s, s->window_preview_queue));
  auto pads = varo::spawn(executor, tick_gamepads(s));
  auto pen = varo::spawn(executor, tick_input(s));
  // The end aborts them in this order.
  tasks.push_back(std::move(supervisor));
  tasks.push_back(std::move(previews));
  tasks.push_back(std::move(pads));
  tasks.push_back(std::move(pen));
  tasks.push_back(std::move(follower));
  tasks.push_back(std::move(window_previews));
  // The control loop takes over the inbox, the tasks and the hand-over, and runs detached, so
  // start returns without waiting for it.
  varo::spawn(executor, run_control_loop(std::move(*inbox), s, std::move(tasks), std::move(hand_over))).detach();
  return s;
}

}  // namespace session
}  // namespace varopane::host
