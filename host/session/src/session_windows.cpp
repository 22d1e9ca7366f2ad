// The host's windows for the client: the list, bringing one to the front (and the stream to
// its display), minimising and closing with what the window's program says to that, and the
// fresh list after each. Window ids come from the client: only windows the list would show are
// acted on, so the root, covers and other hidden windows are never touched.
#include <thread>

#include <fmt/core.h>

#include "base/log.h"
#include "host/input/input.h"
#include "host/session/session.h"
#include "host/desktop/toplevel_windows.h"
#include "host/system/desktop.h"
#include "platform/x11/input.h"
#include "platform/x11/windows.h"

namespace varopane::host::session {

namespace {

constexpr const char* kTarget = "varopane::host::session";

std::string hex(uint64_t id) { return fmt::format("0x{:x}", id); }

// A failed listing becomes an empty list, so callers simply find no matching display.
std::vector<HostDisplay> read_displays(HostSession& s) {
  auto listed = s.neighbours.services->list_displays();
  return listed ? std::move(*listed) : std::vector<HostDisplay>{};
}

// The box must be a monitor's bounds, since all four edges have to be equal: 0, 0, 1920, 1080
// finds a display of those bounds, but 0, 0, 1920, 1040 finds none.
std::optional<HostDisplay> display_at(const std::vector<HostDisplay>& list, const varoplatform::WindowBox& box) {
  for (auto& d : list)
    if (d.left == box.left && d.top == box.top && d.right == box.right && d.bottom == box.bottom) return d;
  return std::nullopt;
}

// Alt down, up, down, up as one batch through the input thread: a window manager that keeps
// a window from the front while another program has the keyboard lets it come after a key.
void tap_alt() {
  namespace kf = varoplatform::keyflag;
  constexpr uint16_t kAlt = 0x38;
  using varoplatform::InputRecord;
  // Each press has its release in the same batch, so Alt is not left held down.
  input::send_inputs_wait({InputRecord::key(kAlt, kf::kScanCode), InputRecord::key(kAlt, kf::kScanCode | kf::kKeyUp),
                           InputRecord::key(kAlt, kf::kScanCode), InputRecord::key(kAlt, kf::kScanCode | kf::kKeyUp)});
}

// The context borrows a plain pointer to the session's window system, so it is made and used under
// windows_mu and not kept. Without an injector in inject mode tap_alt stays unset, and no key is
// pressed on the host.
toplevel::WindowContext context_of(HostSession& s) {
  toplevel::WindowContext c;
  c.system = s.windows.get();
  c.clock = &s.clock();
  if (s.injector && s.injector->mode() == InputMode::inject) c.tap_alt = tap_alt;
  return c;
}

// The checks run in this order so that an id which is no window ends the test before its title is
// read. A window with an empty title does not count as listed.
bool listed(varoplatform::WindowSystem& w, uint64_t id) {
  return w.is_window(id) && toplevel::is_listed(w, id) && !w.title(id).empty();
}

}  // namespace

void send_window_list(HostSession& s) {
  desktop::follow_input_desktop();
  // The displays are read before windows_mu is taken, and the message is sent after it is
  // released, so the lock covers only the walk over the windows.
  auto displays = read_displays(s);
  varoproto::WindowList list;
  {
    std::lock_guard lk(s.windows_mu);
    if (!s.windows) return;
    for (auto& w : toplevel::list_windows(*s.windows, displays))
      list.windows.push_back({w.id, w.title, w.app, w.display, w.focused, w.minimized});
  }
  send_control(s, varoproto::ControlMessage(std::move(list)));
}

// True means the window existed, not that it reached the front or that the stream moved. The
// function takes windows_mu itself, so the caller must not hold it, and it releases that lock
// before taking s.mu.
bool show_window(HostSession& s, uint64_t id) {
  std::optional<varoplatform::WindowBox> monitor;
  {
    std::lock_guard lk(s.windows_mu);
    if (!s.windows || !s.windows->is_window(id)) return false;
    monitor = toplevel::activate(context_of(s), id);
  }
  if (!monitor) return true;
  std::vector<HostDisplay> kept;
  uint32_t streamed;
  {
    std::lock_guard lk(s.mu);
    kept = s.state.displays;
    streamed = s.state.display.id;
  }
  auto d = display_at(kept, *monitor);
  // The displays are read afresh only when the session's own list has no match, for instance after
  // a monitor was added or moved.
  if (!d) d = display_at(read_displays(s), *monitor);
  // A window on the display already streamed causes no switch.
  if (d && d->id != streamed) choose_display(s, d->id, true, ", following the window in use");
  return true;
}

void keyboard_to_display(HostSession& s, const HostDisplay& display) {
  desktop::follow_input_desktop();
  std::lock_guard lk(s.windows_mu);
  if (!s.windows) return;
  toplevel::keyboard_follows_front(context_of(s), {display.left, display.top, display.right, display.bottom});
}

void select_window(HostSession& s, uint64_t id) {
  desktop::follow_input_desktop();
  bool shown = false;
  {
    std::unique_lock lk(s.windows_mu);
    bool ok = s.windows && listed(*s.windows, id);
    // show_window locks the same mutex, so holding it here would deadlock. The window may close in
    // between; show_window checks the id again and its false leads to the second log line.
    lk.unlock();
    if (ok) shown = show_window(s, id);
  }
  if (shown)
    VARO_INFO(kTarget, "session: window {} brought to the front", hex(id));
  else
    VARO_INFO(kTarget, "session: window {} is not there any more", hex(id));
}

// The session is taken by value so that the coroutine keeps it alive across the pause; a reference
// could dangle once the detached task outlives its caller.
varo::awaitable<void> track_selected_window(std::shared_ptr<HostSession> session) {
  auto pause = session->clock().sleep_for(std::chrono::milliseconds(150));
  co_await std::move(pause);
  // The session may have ended during the 150 ms, and then no list is sent.
  if (session->ended.load()) co_return;
  auto list = [session] { send_window_list(*session); };
  // Listing windows takes locks and makes blocking calls, so it runs through run_blocking and not
  // on the session's executor.
  co_await varo::run_blocking(std::move(list));
}

void start_window_tracking(const std::shared_ptr<HostSession>& session) {
  varo::spawn(session->executor, track_selected_window(session)).detach();
}

// This blocks its thread, at least for the 200 ms pause at the end, so it does not belong on the
// executor. A fresh list follows every outcome, also when nothing was done, unless the session has
// ended.
void do_window_action(const std::shared_ptr<HostSession>& session, uint64_t id, varoproto::WindowActionKind action) {
  auto& s = *session;
  desktop::follow_input_desktop();
  if (action == varoproto::WindowActionKind::Minimize) {
    bool done;
    {
      std::lock_guard lk(s.windows_mu);
      done = s.windows && toplevel::minimize_window(*s.windows, id);
    }
    if (done)
      VARO_INFO(kTarget, "session: window {}: minimize asked", hex(id));
    else
      VARO_INFO(kTarget, "session: window {} is not in the list; nothing done", hex(id));
  } else {
    bool asked;
    {
      std::lock_guard lk(s.windows_mu);
      asked = s.windows && toplevel::close_window(*s.windows, id);
    }
    if (!asked) {
      VARO_INFO(kTarget, "session: window {} is not in the list; nothing done", hex(id));
    } else {
      // An empty result means the window is gone. The lock ends with this block because
      // show_window, called below, takes it again.
      std::optional<toplevel::BlockingPopup> still;
      {
        std::lock_guard lk(s.windows_mu);
        still = toplevel::blocking_popup(context_of(s), id);
      }
      if (!still) {
        VARO_INFO(kTarget, "session: window {} was asked to close, and is gone", hex(id));
      } else {
        const char* reason;
        bool brought = false;
        // What comes to the front depends on what holds up the close: a popup that responds is
        // shown itself, and a window that responds but stays open is shown under the id asked for.
        // A program that does not respond is left where it is, even if it has a popup.
        if (still->is_popup) {
          reason = "its program asks something first";
          if (still->responsive) brought = show_window(s, still->window);
        } else if (still->responsive) {
          reason = "it has not closed";
          brought = show_window(s, id);
        } else {
          reason = "its program does not answer";
        }
        VARO_INFO(kTarget, "session: window {} was asked to close, and is still there: {}{}", hex(id), reason,
                  brought ? "; brought to the front" : "");
      }
    }
  }
  // The pause gives the desktop time to carry out the change, so that the list shows its result.
  varo::block_on(s.clock().sleep_for(std::chrono::milliseconds(200)));
  if (!s.ended.load()) send_window_list(s);
}

}  // namespace varopane::host::session
