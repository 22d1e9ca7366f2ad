// The control loop: the only reader of the link's inbox. Control messages go to their kind's
// action through one table, datagrams to the injector and the controllers; when the link
// ends, the same task takes the session down in a fixed order and decides about the lock.
#include <malloc.h>

#include <array>
#include <functional>

#include <fmt/core.h>

#include "base/log.h"
#include "base/process_scope.h"
#include "base/text.h"
#include "host/session/session.h"
#include "link/net/addr.h"
#include "protocol/clock_sync.h"

namespace varopane::host::session {

namespace {

constexpr const char* kTarget = "varopane::host::session";

using varoproto::ControlMessage;
using varoproto::Kind;
using SessionRef = std::shared_ptr<HostSession>;

// How an action runs: on the loop's task, or as a blocking section the loop waits for.
enum class Run { direct, in_place, unexpected };

// A default Action is unexpected and holds an empty function, so act may be called only after
// action_for has let the kind through.
struct Action {
  Run run = Run::unexpected;
  std::function<void(const SessionRef&, const ControlMessage&)> act;
  bool window_rule = false;  // acted on only for a display source with injected input
};

// The kind must match the message, as the pointer is followed without a check. Table entries keep
// this rule by sitting at their own kind's index.
template <Kind K>
const varoproto::BodyOf<K>& body(const ControlMessage& m) {
  return *m.get<K>();
}

Action direct(std::function<void(const SessionRef&, const ControlMessage&)> f) { return {Run::direct, std::move(f)}; }
Action in_place(std::function<void(const SessionRef&, const ControlMessage&)> f) {
  return {Run::in_place, std::move(f)};
}
Action unexpected() { return {}; }

// Sends the ping's id and client time back unchanged beside the host's own time, so the client can
// pair the answer with its ping.
void answer_ping(HostSession& s, const varoproto::ClockPing& ping) {
  varoproto::ClockPong pong{ping.id, ping.clientTime, varoproto::clock::now_micros()};
  send_control(s, ControlMessage(pong));
}

// The counter rises under the same lock as the settings, so a thread woken by wakeup can notice a
// new request even when the settings are equal to the old ones.
void store_previews(HostSession& s, const varoproto::DisplayPreviewRequest& r) {
  {
    std::lock_guard lk(s.mu);
    s.state.previews = varoproto::displays::preview_settings(r);
    s.state.preview_changes += 1;
  }
  s.wakeup.notify_all();
}

// The client's clipboard text, written by a blocking job that takes every text waiting in turn.
void take_client_clipboard(const std::shared_ptr<HostSession>& s, const std::string& text) {
  {
    std::lock_guard lk(s->clipboard_mu);
    // One slot, not a queue: if B and C arrive while A is being written, C replaces B and only C
    // is written next.
    s->clipboard_waiting = text;
    if (s->clipboard_writing) return;
    s->clipboard_writing = true;
  }
  auto job = [s] {
    for (;;) {
      std::string next;
      {
        std::lock_guard lk(s->clipboard_mu);
        if (!s->clipboard_waiting) {
          // Cleared under the same lock that saw the slot empty. Otherwise a text stored between
          // the two steps would find the flag still set, start no job and stay unwritten.
          s->clipboard_writing = false;
          return;
        }
        next = std::move(*s->clipboard_waiting);
        s->clipboard_waiting.reset();
      }
      // Written with clipboard_mu released, so the control loop can store a newer text meanwhile.
      clipboard::set_from_client(*s->clipboard_sync, *s->clipboard, next, s->injector->mode());
    }
  };
  // Detached: the loop does not wait for the write, and the job's own reference keeps the session
  // alive.
  varo::spawn(s->executor, varo::run_blocking(std::move(job))).detach();
}

// The table of kinds, in wire order.
const std::array<Action, varoproto::kKindCount>& actions() {
  // Indexed by the number of the kind, so a new kind needs its entry at exactly its wire position.
  // One entry out of place would give messages another kind's action, and body would then be asked
  // for the wrong kind.
  static const std::array<Action, varoproto::kKindCount> table = {
      /* hello */ in_place([](auto& s, auto& m) { on_hello(s, body<Kind::Hello>(m)); }),
      /* welcome */ unexpected(),
      /* stream */ unexpected(),
      /* viewport */
      in_place([](auto& s, auto& m) {
        auto& v = body<Kind::Viewport>(m);
        VARO_INFO(kTarget, "session: viewport {}x{} px ({})", v.width, v.height, varo::quote(v.layout));
        on_viewport(*s, v);
      }),
      /* keyframe */
      direct([](auto& s, auto&) {
        VARO_INFO(kTarget, "session: keyframe requested");
        on_keyframe(*s);
      }),
      /* videoPaused */ in_place([](auto& s, auto& m) { on_video_paused(*s, body<Kind::VideoPaused>(m).paused); }),
      /* button */
      direct([](auto& s, auto& m) {
        // Buttons, keys, gestures, window choices and a pen in contact call note_input; text,
        // regions, display choices and pads call note_activity. A new kind has to pick one,
        // because the task that follows the window in use moves the stream only shortly after
        // input.
        s->note_input();
        s->injector->mouse_button(body<Kind::Button>(m));
      }),
      /* key */
      direct([](auto& s, auto& m) {
        s->note_input();
        s->injector->key(body<Kind::Key>(m));
      }),
      /* text */
      direct([](auto& s, auto& m) {
        s->note_activity();
        s->injector->type_text(body<Kind::Text>(m).text);
      }),
      /* gesture */
      direct([](auto& s, auto& m) {
        s->note_input();
        s->injector->gesture(body<Kind::Gesture>(m));
      }),
      /* cursor */ unexpected(),
      /* textFocus */ unexpected(),
      /* wake */ unexpected(),
      /* stats */
      direct([](auto& s, auto& m) {
        std::lock_guard lk(s->mu);
        s->state.client_figures = body<Kind::Stats>(m);
      }),
      /* ping */ direct([](auto& s, auto& m) { answer_ping(*s, body<Kind::Ping>(m)); }),
      /* pong */ unexpected(),
      /* bye */
      direct([](auto& s, auto& m) {
        VARO_INFO(kTarget, "session: client said bye ({})", varo::quote(body<Kind::Bye>(m).reason));
        // Only the link is closed here. The teardown stays with the loop, which runs it when the
        // inbox ends.
        s->link->close(varolink::CloseCode::ClosedByPeer, "closed");
      }),
      /* displays */ unexpected(),
      /* selectDisplay */
      in_place([](auto& s, auto& m) {
        s->note_activity();
        on_select_display(*s, body<Kind::SelectDisplay>(m).id);
      }),
      /* displayPreviews */ direct([](auto& s, auto& m) { store_previews(*s, body<Kind::DisplayPreviews>(m)); }),
      /* displayPreview */ unexpected(),
      /* dataSaver */ in_place([](auto& s, auto& m) { on_data_saver(*s, body<Kind::DataSaver>(m).enabled); }),
      /* region */
      in_place([](auto& s, auto& m) {
        s->note_activity();
        on_region(*s, body<Kind::Region>(m));
      }),
      /* audio */ in_place([](auto& s, auto& m) { on_audio(*s, body<Kind::Audio>(m).enabled); }),
      /* mic */ in_place([](auto& s, auto& m) { on_mic(*s, body<Kind::Mic>(m).enabled); }),
      /* clipboard */ unexpected(),  // replaced below when clipboard sync is on
      /* gamepad */
      in_place([](auto& s, auto& m) {
        s->note_activity();
        on_gamepad(*s, body<Kind::Gamepad>(m));
      }),
      /* pen */
      direct([](auto& s, auto& m) {
        auto& pen = body<Kind::Pen>(m);
        // A pen that merely hovers is activity; only contact within range counts as input.
        if (pen.inRange && pen.contact)
          s->note_input();
        else
          s->note_activity();
        if (!s->injector->pen_state(pen))
          VARO_INFO(kTarget, "session: a pen from a client that was not offered pens; ignored");
      }),
      /* virtualDisplay */
      in_place([](auto& s, auto& m) { on_virtual_display(*s, body<Kind::VirtualDisplay>(m).enabled); }),
      /* frameRate */ in_place([](auto& s, auto& m) { on_frame_rate(*s, body<Kind::FrameRate>(m).fps); }),
      /* hdr */ in_place([](auto& s, auto& m) { on_hdr(*s, body<Kind::Hdr>(m).enabled); }),
      /* quality */ in_place([](auto& s, auto& m) { on_quality(*s, body<Kind::Quality>(m)); }),
      /* listWindows */ Action{Run::in_place, [](auto& s, auto&) { send_window_list(*s); }, true},
      /* windows */ unexpected(),
      /* selectWindow */
      Action{Run::in_place,
             [](auto& s, auto& m) {
               s->note_input();
               select_window(*s, body<Kind::SelectWindow>(m).id);
               start_window_tracking(s);
             },
             true},
      /* previewWindow */
      Action{Run::direct,
             [](auto& s, auto& m) {
               // This runs on the loop's own task, so a full queue drops the request instead of
               // waiting for room.
               if (!s->window_preview_queue.try_send(body<Kind::PreviewWindow>(m)))
                 VARO_WARN(kTarget, "session: too many window pictures asked for at once; one is dropped");
             },
             true},
      /* windowPreview */ unexpected(),
      /* windowAction */
      Action{Run::direct,
             [](auto& s, auto& m) {
               s->note_activity();
               auto& a = body<Kind::WindowAction>(m);
               // The id and the action are copied and the job is detached, so a slow window does
               // not hold up the messages that follow.
               auto job = [s, id = a.id, action = a.action] { do_window_action(s, id, action); };
               varo::spawn(s->executor, varo::run_blocking(std::move(job))).detach();
             },
             true},
  };
  return table;
}

// The kind's action for this session; unexpected ones have none.
const Action* action_for(const HostSession& s, Kind kind) {
  // A clipboard text is no sign of someone at the client: it follows the client's own clipboard
  // (the keys of a paste count as input).
  static const Action clipboard = direct([](auto& s, auto& m) {
    if (s->clipboard) take_client_clipboard(s, body<Kind::Clipboard>(m).text);
  });
  // Decided before the table is read, since the table's own clipboard entry is unexpected. With
  // the option off, the loop logs the message as unexpected.
  if (kind == Kind::Clipboard) return s.options().clipboard ? &clipboard : nullptr;
  auto& a = actions()[size_t(kind)];
  if (a.run == Run::unexpected) return nullptr;
  // The window kinds act on the host's own windows: only for a display with injected input.
  if (a.window_rule && (s.options().source != CaptureSource::display || s.injector->mode() != InputMode::inject))
    return nullptr;
  return &a;
}

// One clock reading serves both records. The two mutexes are held one after the other, never
// together, because the inner block ends before switch_mu is taken.
void pointer_motion(HostSession& s) {
  const auto now = s.clock().now();
  {
    std::lock_guard lk(s.activity_mu);
    s.last_pointer_motion = now;
  }
  std::lock_guard lk(s.switch_mu);
  count_pointer_move(s.switch_timing, now);
}

// Tries the formats in turn: audio, then pen samples, then the general datagram. What none of them
// decodes is dropped without a log line.
void handle_datagram(HostSession& s, const varolink::Bytes& bytes) {
  if (auto audio = varoproto::datagram::decode_audio(bytes)) return feed_client_microphone(s, *audio);
  if (auto pen = varoproto::datagram::decode_pen(bytes)) {
    s.note_activity();
    s.injector->pen_samples(*pen);
    return;
  }
  auto d = varoproto::Datagram::decode(bytes);
  if (!d) return;
  std::visit(
      [&](auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, varoproto::Gamepad>) {
          std::lock_guard lk(s.gamepads_mu);
          // Without pads the state is dropped, and only an update that returns true counts as
          // activity.
          if (s.gamepads && s.gamepads->update(b.slot, d->seq, b.state)) s.note_activity();
        } else if constexpr (std::is_same_v<B, varoproto::PointerMove>) {
          s.note_activity();
          pointer_motion(s);
          // The injector returns a display id when the move crossed into another display. recentre
          // is false here, unlike for a followed window, because the pointer itself led the way.
          if (auto crossed = s.injector->move_pointer(b.dx, b.dy))
            choose_display(s, *crossed, false, ", following the pointer");
        } else if constexpr (std::is_same_v<B, varoproto::PointerPosition>) {
          s.note_activity();
          pointer_motion(s);
          bool accept;
          std::optional<varoproto::Region> region;
          {
            std::lock_guard lk(s.mu);
            auto& last = s.state.last_position_seq;
            // Datagrams can arrive out of order: after 12 was taken, a late 11 is refused, so the
            // pointer does not jump back. The first position has nothing to compare with and is
            // taken.
            accept = !last || varoproto::datagram::is_newer(d->seq, *last);
            if (accept) last = d->seq;
            region = s.state.region;
          }
          // The client speaks of the picture it sees; the injector of the whole display.
          auto [x, y] = picture_to_display(b.x, b.y, region);
          if (accept) s.injector->place_pointer(x, y);
        } else if constexpr (std::is_same_v<B, varoproto::PointerDelta>) {
          s.note_activity();
          pointer_motion(s);
          s.injector->move_pointer_raw(b.dx, b.dy);
        } else if constexpr (std::is_same_v<B, varoproto::Scroll>) {
          s.note_activity();
          s.injector->scroll(b.dx, b.dy);
        } else if constexpr (std::is_same_v<B, varoproto::Zoom>) {
          s.note_activity();
          s.injector->gesture({varoproto::GestureKind::Zoom, double(b.value), b.phase});
        } else if constexpr (std::is_same_v<B, varoproto::Wheel>) {
          s.note_activity();
          s.injector->wheel(b.dx, b.dy);
        }
        // A Cursor (the host's own kind) and a bare Pen (read above) are ignored here.
      },
      d->body);
}

// The session's end, in order; runs once, on the loop's task.
varo::awaitable<void> end_session(SessionRef s, std::vector<varo::Task<void>> tasks, HandOver hand_over) {
  auto& services = *s->neighbours.services;
  // The flag is set before the notify, so a thread woken from wakeup finds it. The switch is
  // closed next, before the join below starts to wait.
  s->ended.store(true);
  s->wakeup.notify_all();
  s->stream_switch.close();
  {
    // Joining blocks, so it runs off the loop's task. pipeline_mu is held throughout, which keeps
    // others who take it away from a pipeline that is being joined and destroyed.
    auto join = [s] {
      std::lock_guard lk(s->pipeline_mu);
      if (s->pipeline) s->pipeline->join(false);
      s->pipeline.reset();
    };
    co_await varo::run_blocking(std::move(join));
  }
  for (auto& t : tasks) t.abort();
  tasks.clear();
  {
    std::unique_ptr<Gamepads> pads;
    {
      std::lock_guard lk(s->gamepads_mu);
      // Taken out under the lock but unplugged after it, so gamepads_mu is not held while the
      // devices go.
      pads = std::move(s->gamepads);
    }
    if (pads) {
      auto unplug = [p = std::move(pads)]() mutable { p->unplug_all(); };
      co_await varo::run_blocking(std::move(unplug));
    }
  }
  {
    bool virtual_on;
    {
      std::lock_guard lk(s->mu);
      // The answer is kept before the state is cleared, so the blocking switch-off can run without
      // s->mu.
      virtual_on = s->state.virtual_display_state.has_value();
      s->state.virtual_display_state.reset();
    }
    if (virtual_on && s->virtual_display) {
      auto off = [vd = s->virtual_display] {
        // A failure is only logged, and the rest of the teardown goes on.
        if (auto done = vd->switch_off(); !done) VARO_WARN(kTarget, "virtual display: {}", done.error().text());
      };
      co_await varo::run_blocking(std::move(off));
    }
  }
  {
    std::optional<RunningStream> running;
    {
      std::lock_guard lk(s->mu);
      running = std::move(s->state.running_stream);
      // An optional that was moved from still holds a value, so this reset is what makes the state
      // read as having no stream.
      s->state.running_stream.reset();
    }
    if (running) {
      // The stream is released inside the blocking job, neither on the loop's task nor under
      // s->mu.
      auto release = [r = std::make_shared<std::optional<RunningStream>>(std::move(running))] { r->reset(); };
      co_await varo::run_blocking(std::move(release));
    }
  }
  {
    auto silence = [s] { stop_sound(*s); };  // joins the sound threads
    co_await varo::run_blocking(std::move(silence));
  }
  s->injector->release_all();
  // These counts are shared with other sessions, so each may drop only once per session. That
  // rests on this function running once.
  s->neighbours.power->watching_clients.fetch_sub(1);
  s->neighbours.power->pokes.fetch_add(1);
  services.wake_keep_awake();
  s->neighbours.privacy->live_sessions.fetch_sub(1);
  services.refresh_covers();
  bool privacy_screen;
  {
    std::lock_guard lk(s->mu);
    // Read and cleared in one step: the shared count drops only if this session had raised it, and
    // the old value is kept for the lock decision.
    privacy_screen = std::exchange(s->state.privacy_screen, false);
  }
  if (privacy_screen) {
    s->neighbours.privacy->screen_sessions.fetch_sub(1);
    services.refresh_covers();
  }
  VARO_INFO(kTarget, "session: ended");
  // What the session's threads freed (pictures, the encoder's buffers) goes back to the system
  // now, not when the allocator next finds it worth it.
  {
    auto trim = [] { ::malloc_trim(0); };
    co_await varo::run_blocking(std::move(trim));
  }

  // The lock decision.
  auto& marks = *s->neighbours.privacy;
  bool latest;
  {
    // current->mu is taken first and own->mu inside it. Code that needs both must keep this order,
    // or the two sides can deadlock.
    std::lock_guard current(hand_over.current->mu);
    std::shared_ptr<HostSession> own;
    {
      std::lock_guard lk(hand_over.own->mu);
      own = std::move(hand_over.own->session);
    }
    // False only when another session already sits in the slot. An empty slot counts as latest,
    // and the next line removes this session's own entry, leaving a newer one alone.
    latest = !hand_over.current->session || hand_over.current->session == s;
    if (hand_over.current->session == s) hand_over.current->session.reset();
  }
  bool lock_when_ended;
  {
    std::lock_guard lk(marks.settings_mu);
    lock_when_ended = marks.lock_when_ended;
  }
  // One reason is enough: this session had the privacy screen, an earlier one left a lock owed, or
  // the setting asks for it.
  bool due = privacy_screen || marks.lock_owed.load() || lock_when_ended;
  if (due && !marks.shutting_down.load()) {
    // Set before the test for the latest session, so the debt passes on. If A ends with its
    // privacy screen on after B took its place, B's end finds lock_owed set, unless it was cleared
    // meanwhile, and starts the watch without a reason of its own.
    marks.lock_owed.store(true);
    if (latest) {
      // fetch_add returns the old value, so a counter at 4 gives ticket 5, which equals the
      // counter until another ticket is drawn.
      uint64_t ticket = marks.lock_ticket.fetch_add(1) + 1;
      // The process's scope joins it; the host's shutdown cuts its wait short.
      (void)varo::ProcessScope::start_thread("varopane-lock", [ticket, dry_run = hand_over.dry_run, &marks,
                                                               services = s->neighbours.services,
                                                               clock = s->neighbours.clock] {
        privacy::lock_watch(ticket, dry_run, marks, *services, *clock);
      });
    } else {
      VARO_INFO("varopane::host::privacy",
                "privacy: a new session took its place: this PC is not locked until the last session ends");
    }
  }
}

}  // namespace

// Takes one item at a time from the inbox. An empty receive and an Ended item both leave the loop
// for end_session, while bad or unexpected messages are logged and skipped without ending the
// session.
varo::awaitable<void> run_control_loop(varolink::Inbox inbox, SessionRef session, std::vector<varo::Task<void>> tasks,
                                       HandOver hand_over) {
  auto& s = *session;
  for (;;) {
    auto next = inbox.receive();
    auto item = co_await std::move(next);
    if (!item) break;
    if (auto* closed = std::get_if<varolink::Inbound::Ended>(&item->item)) {
      VARO_INFO(kTarget, "session: closed ({})", closed->reason);
      break;
    }
    if (auto* path = std::get_if<varolink::Inbound::Path>(&item->item)) {
      VARO_INFO(kTarget, "session: path {}", varolink::to_string(path->kind));
      continue;
    }
    if (auto* dg = std::get_if<varolink::Inbound::Datagram>(&item->item)) {
      handle_datagram(s, dg->bytes);
      continue;
    }
    auto* control = std::get_if<varolink::Inbound::Control>(&item->item);
    if (!control) continue;  // a frame from the client: never sent, dropped
    std::string_view text(reinterpret_cast<const char*>(control->bytes.data()), control->bytes.size());
    auto decoded = ControlMessage::decode(text);
    if (!decoded) {
      auto& e = decoded.error();
      if (e.kind() == varoproto::ControlError::Kind::Unknown)
        VARO_DEBUG(kTarget, "session: ignoring unknown control message {}", varo::quote(e.detail()));
      else
        VARO_WARN(kTarget, "session: bad control message: {}", varo::debug_quote(e.text()));
      continue;
    }
    // Shared, because the blocking job below keeps its own reference to the message.
    auto message = std::make_shared<ControlMessage>(std::move(*decoded));
    const Action* action = action_for(s, message->kind());
    if (!action) {
      VARO_INFO(kTarget, "session: unexpected {} from client", message->kind_text());
      continue;
    }
    if (action->run == Run::direct) {
      action->act(session, *message);
    } else {
      auto call = [session, message, action] { action->act(session, *message); };
      // Awaited, so messages take effect in the order they arrive: a hello has been dealt with in
      // full before the next message is looked at.
      co_await varo::run_blocking(std::move(call));
    }
  }
  co_await end_session(session, std::move(tasks), std::move(hand_over));
}

}  // namespace varopane::host::session
