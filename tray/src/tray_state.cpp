// The tray's event rules over its state: answers, menu choices and pane clicks.
#include "tray/tray_state.h"

namespace varopane::tray {

namespace {
// Decides what the tray does when the host answers, a menu entry is chosen or a pane is clicked or
// closed. The functions update the shared TrayState, put commands for the host into its outbox and
// return a list of actions for the caller to carry out, so no window or pipe is touched here. An
// answer to a queued command comes back through process_answers, which replaces the last snapshot
// and decides about the pairing pane. pane_view and icon_look then turn the state and that
// snapshot into what is shown.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
// Lets describe write overloaded{...} with bare lambdas, whose types have no names to spell out.
template <class... F>
overloaded(F...) -> overloaded<F...>;

const char* pane_name(PaneKind p) { return p == PaneKind::Status ? "status" : "pairing"; }

// An error can sit in two places: the ask itself failed, or the host answered with an error in its
// reply. The text is empty when neither happened.
std::string error_text(const varo::Result<host::control::Reply>& r) {
  if (!r) return r.error().text();
  return r->error.value_or("");
}
bool failed(const varo::Result<host::control::Reply>& r) { return !r || r->error.has_value(); }

// Works on a copy and touches one field. The host is sent the whole set of settings, so the other
// fields must keep their current values.
host::control::Settings changed(host::control::Settings s, const PrivacyChange& change) {
  switch (change.field) {
    case PrivacyChange::Field::CoverScreens: s.cover_screens = change.on; break;
    case PrivacyChange::Field::LockWhenEnded: s.lock_when_ended = change.on; break;
    case PrivacyChange::Field::IdleMinutes: s.idle_minutes = change.minutes; break;
  }
  return s;
}

// Warns only in the Forget and Privacy modes. In the other modes the error reaches the user
// through the state's problem text in a pane.
void one_shot_warning(const TrayState& state, const std::string& error, std::vector<TrayAction>& out) {
  if (state.mode.kind == TrayMode::Kind::Forget)
    out.push_back(action::ShowWarning{"The device was not removed: " + error + "."});
  else if (state.mode.kind == TrayMode::Kind::Privacy)
    out.push_back(action::ShowWarning{"The privacy choices were not changed: " + error + "."});
}
}  // namespace

// The visitor needs a lambda for each action type, so a new action does not compile until it is
// described here.
std::string describe(const TrayAction& a) {
  return std::visit(
      overloaded{
          [](const action::RefreshIcon&) -> std::string { return "RefreshIcon"; },
          [](const action::ShowPane& x) -> std::string {
            return std::string("ShowPane(") + pane_name(x.pane) + (x.activate ? ", activated)" : ", not activated)");
          },
          [](const action::HidePane& x) -> std::string { return std::string("HidePane(") + pane_name(x.pane) + ")"; },
          [](const action::LayoutPane& x) -> std::string { return std::string("LayoutPane(") + pane_name(x.pane) + ")"; },
          [](const action::RepaintPane& x) -> std::string { return std::string("RepaintPane(") + pane_name(x.pane) + ")"; },
          [](const action::CopyText& x) -> std::string { return "CopyText(" + x.text + ")"; },
          [](const action::StartElevated& x) -> std::string {
            std::string s = "StartElevated(";
            for (std::size_t i = 0; i < x.args.size(); ++i) s += (i ? " " : "") + x.args[i];
            return s + ")";
          },
          [](const action::StartTimer& x) -> std::string {
            return "StartTimer(" + std::to_string(x.id) + ", " + std::to_string(x.ms) + ")";
          },
          [](const action::ShowWarning& x) -> std::string { return "ShowWarning(" + x.text + ")"; },
          [](const action::OpenWindow& x) -> std::string { return "OpenWindow(" + x.host_id.value_or("") + ")"; },
          [](const action::FocusWindow&) -> std::string { return "FocusWindow"; },
          [](const action::Close&) -> std::string { return "Close"; },
      },
      a);
}

// State answers the pane waits for an approved device to show up as paired (about 6 s while
// the pane shows).
constexpr int kApprovedWaits = 20;

// The code is part of the key, so a second request from the same device counts as a new one: it
// must be armed again and may open the pane again.
std::string request_key(const host::control::Request& request) { return request.device_id + ":" + request.code; }

// Handles the answers in order, then decides once for the whole batch whether the pairing pane
// opens or hides, and lays out both panes. An empty batch gives no actions.
std::vector<TrayAction> process_answers(TrayState& state, std::vector<AskResult> results) {
  std::vector<TrayAction> out;
  if (results.empty()) return out;
  bool one_shot = state.mode.kind == TrayMode::Kind::Forget || state.mode.kind == TrayMode::Kind::Privacy;
  for (auto& r : results) {
    // Set for failed answers too, so the panes stop showing that they are waiting.
    state.answered = true;
    // A one-shot step has its outcome once it closes: the state polls that come in while its
    // warning is up are not its own, and would stack one warning a second.
    if (one_shot && state.step_done) continue;
    bool is_state_answer = host::control::is_state(r.command);
    // Privacy mode needs the current settings before it can change one of them. The first good
    // state answer supplies them, the full set is queued with the one change made, and
    // settings_sent keeps later polls from queuing it again. A failure here ends the step with a
    // warning.
    if (state.mode.kind == TrayMode::Kind::Privacy && is_state_answer && !state.settings_sent) {
      if (failed(r.result)) {
        out.push_back(action::ShowWarning{"The privacy choices were not changed: " + error_text(r.result) + "."});
        out.push_back(action::Close{});
        state.step_done = true;
      } else {
        state.settings_sent = true;
        state.outbox.push_back(host::control::command::ChangeSettings{changed(r.result->state.settings, state.mode.change)});
      }
      continue;
    }
    // If the host can't show the pairing itself, an elevated tray is started to do it. This
    // failure leaves the last snapshot and the problem text alone.
    if (std::holds_alternative<host::control::command::ShowPairing>(r.command)) {
      if (failed(r.result))
        out.push_back(action::StartElevated{pairing_args(state.pipe)});
      else
        state.last = r.result->state;
    } else if (!r.result) {
      std::string error = r.result.error().text();
      // Without an answer the host counts as not running. A failed poll says no more than that,
      // while a failed command also leaves its reason in the pane.
      state.last.reset();
      if (!is_state_answer) state.problem = error + ".";
      one_shot_warning(state, error, out);
    } else {
      host::control::Reply& reply = *r.result;
      // A command's answer sets the problem or, when it succeeded, clears the old one. Polls leave
      // it alone, so the text is not wiped by the next poll.
      if (!is_state_answer) state.problem = reply.error;
      if (is_state_answer && reply.error) {
        state.last.reset();
      } else {
        // A device is new when the previous snapshot lacks its id, so this must run before that
        // snapshot is replaced below. With no previous snapshot nothing is announced, which keeps
        // the first answer from naming devices paired long ago. One batch of new devices gives one
        // notice, for the first of them.
        if (state.last) {
          for (const auto& device : reply.state.paired) {
            bool known = false;
            for (const auto& old : state.last->paired) known = known || old.device_id == device.device_id;
            if (!known) {
              state.notice = "Paired with " + device.name + ".";
              break;
            }
          }
        }
        if (reply.error) one_shot_warning(state, *reply.error, out);
        if (state.approved_device && is_state_answer) {
          bool paired = false;
          for (const auto& device : reply.state.paired) paired = paired || device.device_id == *state.approved_device;
          // The counter goes up only while the device is still missing, and the twentieth such
          // answer ends the wait. Either way the pane is then free to hide.
          if (paired || ++state.approved_waits >= kApprovedWaits) state.approved_device.reset();
        }
        state.last = std::move(reply.state);
      }
    }
    // The answer to a command is what a leaving or one-shot tray waits for. A poll's answer does
    // not close it, as the command may still be under way.
    if (!is_state_answer && (state.quitting || one_shot)) out.push_back(action::Close{});
    if (!is_state_answer && one_shot) state.step_done = true;
  }

  if (state.mode.kind == TrayMode::Kind::Normal) out.push_back(action::RefreshIcon{});
  if (state.last && state.last->request) {
    std::string key = request_key(*state.last->request);
    // Index 1 is the pairing pane. It opens without taking the focus, and not when it is already
    // up or the user has closed it for this same request.
    if (state.mode.kind == TrayMode::Kind::Normal && !state.pane_visible[1] && state.dismissed_key != key) {
      state.pane_shown_for_request = true;
      out.push_back(action::ShowPane{PaneKind::Pairing, false});
    }
  } else {
    // With no request left, both keys are dropped, so a later request is armed afresh and can open
    // the pane even if it has the same key.
    state.armed_key.reset();
    state.dismissed_key.reset();
    // The pane hides by itself only if a request opened it and there is nothing left to read: no
    // notice, no problem, no approved device still awaited and no pairing link.
    if (!state.notice && !state.problem && !state.approved_device && state.pane_shown_for_request &&
        (!state.last || !state.last->pairing_link) && state.pane_visible[1]) {
      state.pane_shown_for_request = false;
      out.push_back(action::HidePane{PaneKind::Pairing});
    }
  }
  out.push_back(action::LayoutPane{PaneKind::Status});
  out.push_back(action::LayoutPane{PaneKind::Pairing});
  return out;
}

// These words are read back by decide_mode in the new process, where "--pairing" selects the
// Pairing mode.
std::vector<std::string> pairing_args(const std::string& pipe) { return {"tray", "--pairing", "--pipe", pipe}; }

std::vector<TrayAction> show_pairing_code(TrayState& state) {
  state.problem.reset();
  state.notice.reset();
  // The user asked for the pane, so it no longer counts as opened by a request and must not hide
  // by itself.
  state.pane_shown_for_request = false;
  // A tray that may manage the host begins pairing at once, and so does one in another mode than
  // Normal. Otherwise, no snapshot leads to the status pane, a host that is not a service needs an
  // elevated tray, and a service is asked to show the pairing. If that last request fails,
  // process_answers starts the elevated tray.
  if ((state.last && state.last->may_manage) || state.mode.kind != TrayMode::Kind::Normal) {
    state.outbox.push_back(host::control::command::BeginPairing{});
    return {action::ShowPane{PaneKind::Pairing, true}, action::LayoutPane{PaneKind::Pairing}};
  }
  if (!state.last) return {action::ShowPane{PaneKind::Status, true}};
  if (!state.last->as_service) return {action::StartElevated{pairing_args(state.pipe)}};
  state.outbox.push_back(host::control::command::ShowPairing{});
  return {};
}

std::vector<TrayAction> close_pairing(TrayState& state) {
  state.problem.reset();
  state.notice.reset();
  if (state.mode.kind == TrayMode::Kind::Normal) {
    // Remembers the request on screen. Without this the next state answer would open the pane
    // again for a request the user has just put away.
    state.dismissed_key.reset();
    if (state.last && state.last->request) state.dismissed_key = request_key(*state.last->request);
    state.pane_shown_for_request = false;
    return {action::HidePane{PaneKind::Pairing}};
  }
  // Outside Normal mode the pane is the whole purpose of the tray, so closing it ends the process.
  // quitting is set so that the answer to the cancel yields Close, and a timer of 1.5 s runs
  // beside it.
  state.quitting = true;
  state.outbox.push_back(host::control::command::CancelPairing{});
  return {action::HidePane{PaneKind::Pairing}, action::StartTimer{timer::close, 1500}};
}

// Without a snapshot there are no settings to build on, so nothing happens. With the right to
// manage the host the full settings are queued. Otherwise an elevated tray makes the one change,
// started for example with "tray --idle-minutes 30" and the pipe name.
std::vector<TrayAction> change_privacy(TrayState& state, const PrivacyChange& change) {
  if (!state.last) return {};
  if (!state.last->may_manage) {
    std::vector<std::string> args{"tray"};
    switch (change.field) {
      case PrivacyChange::Field::CoverScreens:
        args.insert(args.end(), {"--cover-screens", change.on ? "on" : "off"});
        break;
      case PrivacyChange::Field::LockWhenEnded:
        args.insert(args.end(), {"--lock-when-ended", change.on ? "on" : "off"});
        break;
      case PrivacyChange::Field::IdleMinutes:
        args.insert(args.end(), {"--idle-minutes", std::to_string(change.minutes)});
        break;
    }
    args.insert(args.end(), {"--pipe", state.pipe});
    return {action::StartElevated{std::move(args)}};
  }
  // The change counts at once: a second choice made before the host's next answer builds on it
  // instead of putting the first one back.
  state.last->settings = changed(state.last->settings, change);
  state.outbox.push_back(host::control::command::ChangeSettings{state.last->settings});
  return {};
}

std::vector<TrayAction> menu_chosen(TrayState& state, std::uint32_t id) {
  using PF = PrivacyChange::Field;
  switch (id) {
    case 1: return {action::ShowPane{PaneKind::Status, true}};
    case 2: return show_pairing_code(state);
    case 3: state.outbox.push_back(host::control::command::Disconnect{}); return {};
    case 4:
      // Only a host that is not a service and may be managed is told to quit. In the other cases
      // just the icon goes and the host keeps running.
      if (!state.last || state.last->as_service || !state.last->may_manage) return {action::Close{}};
      state.quitting = true;
      state.outbox.push_back(host::control::command::Quit{});
      return {action::StartTimer{timer::close, 1500}};
    case 5: return {action::OpenWindow{}};
    case 6:
      // The menu sends no new value, only the choice, so the current setting must be known before
      // it can be flipped.
      if (!state.last) return {};
      return change_privacy(state, {PF::CoverScreens, !state.last->settings.cover_screens, 0});
    case 7:
      if (!state.last) return {};
      return change_privacy(state, {PF::LockWhenEnded, !state.last->settings.lock_when_ended, 0});
    case 8: return {};  // the self-updater's install request: the tray window takes it
    default: break;
  }
  static constexpr std::uint32_t idle[] = {0, 5, 10, 15, 30, 60};
  // The id picks the place in the table: 23 gives idle[3], which is 15 minutes. The table must
  // match the one in idle_items.
  if (id >= 20 && id <= 25) return change_privacy(state, {PF::IdleMinutes, false, idle[id - 20]});
  // Testing for 100 first keeps the unsigned subtraction from wrapping. Id 102 opens the third
  // host, and an id past the end of the list does nothing.
  if (id >= 100 && id - 100 < state.host_ids.size()) return {action::OpenWindow{state.host_ids[id - 100]}};
  return {};
}

std::vector<TrayAction> pane_clicked(TrayState& state, const draw::PaneAction& a, Clock::time_point now) {
  using K = draw::PaneAction::Kind;
  switch (a.kind) {
    case K::Approve:
      // The armed request must be the one this button was drawn for: a button painted for an
      // earlier device never approves a later one.
      if (state.approve_armed(now) && state.armed_key->starts_with(a.device_id + ":")) {
        state.outbox.push_back(host::control::command::Approve{a.device_id});
        // Keeps the pane from hiding once the request disappears, until a state answer lists the
        // device as paired or the waits run out.
        state.approved_device = a.device_id;
        state.approved_waits = 0;
      }
      return {};
    case K::Deny: state.outbox.push_back(host::control::command::Deny{a.device_id}); return {};
    case K::ShowPairing: return show_pairing_code(state);
    // Unlike close_pairing, this cancels the pairing at the host in Normal mode as well, and it
    // does not mark the request as dismissed.
    case K::ClosePairing:
      state.notice.reset();
      state.outbox.push_back(host::control::command::CancelPairing{});
      if (state.mode.kind == TrayMode::Kind::Normal) return {action::HidePane{PaneKind::Pairing}};
      state.quitting = true;
      return {action::HidePane{PaneKind::Pairing}, action::StartTimer{timer::close, 1500}};
    case K::CopyLink:
      if (state.last && state.last->pairing_link) return {action::CopyText{*state.last->pairing_link}};
      return {};
    case K::Disconnect: state.outbox.push_back(host::control::command::Disconnect{}); return {};
    case K::Remove:
      // Without the right to manage the host, the removal goes to an elevated tray, which
      // decide_mode puts into its Forget mode.
      if (state.last && state.last->may_manage) {
        state.outbox.push_back(host::control::command::Forget{a.device_id});
        return {};
      }
      return {action::StartElevated{{"tray", "--forget", a.device_id, "--pipe", state.pipe}}};
    case K::Done: return close_pairing(state);
  }
  return {};
}

std::vector<TrayAction> pane_closed(TrayState& state, PaneKind pane) {
  if (pane == PaneKind::Status) return {action::HidePane{PaneKind::Status}};
  return close_pairing(state);
}

// Starts the one-second wait before Approve works, so a click meant for something else can't hit a
// button that has just appeared. It needs a request and a visible pairing pane.
std::vector<TrayAction> arm_approve(TrayState& state, Clock::time_point now) {
  if (!state.last || !state.last->request || !state.pane_visible[1]) return {};
  std::string key = request_key(*state.last->request);
  // The same request is armed once. Arming it at each call would push the time forward again and
  // again, and the button would never come on.
  if (state.armed_key == key) return {};
  state.armed_key = key;
  state.armed_from = now + std::chrono::seconds(1);
  // The repaint comes 50 ms after the button is armed, so the pane is drawn when approve_armed can
  // already say yes.
  return {action::StartTimer{timer::repaint_pairing, 1050}};
}

draw::PaneView pane_view(const TrayState& state, PaneKind pane, Clock::time_point now) {
  draw::PaneView v;
  v.kind = pane;
  v.snapshot = state.last;
  v.waiting = !state.answered;
  v.problem = state.problem;
  v.notice = state.notice;
  // The armed key must also match the request in the snapshot, so a wait that ended for one device
  // does not light the button for the next. The key is read only after approve_armed has said yes.
  v.approve_enabled = state.approve_armed(now) && state.last && state.last->request &&
                      *state.armed_key == request_key(*state.last->request);
  return v;
}

// Shortens UTF-8 text to a limit counted in UTF-16 units without splitting a character. With a
// limit of 3, an "a" and an emoji of four bytes use 1 + 2 units, and the next letter is left out.
std::string cut_utf16(std::string_view text, std::size_t units) {
  std::size_t used = 0, i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte tells the length of the sequence: 0xC3 >> 5 is 6, so two bytes. A byte that
    // can't start a sequence counts as one and is copied as it is.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // Four-byte characters lie outside the basic plane and take a surrogate pair in UTF-16. The
    // others take one unit.
    std::size_t need = len == 4 ? 2 : 1;
    // A sequence that runs past the end of the text is dropped too, so no half character is left
    // at the cut.
    if (used + need > units || i + len > text.size()) break;
    used += need;
    i += len;
  }
  return std::string(text.substr(0, i));
}

// The order of the tests is the order of importance: a pairing request shows even while a session
// runs, and a session shows even if the service is not connected.
IconLook icon_look(const std::optional<host::control::Snapshot>& s) {
  using draw::IconKind;
  IconLook look;
  if (!s)
    look = {IconKind::Off, "Varo Pane Host: not running"};
  else if (s->request)
    look = {IconKind::Asking, "Varo Pane Host: " + s->request->name + " asks to pair"};
  else if (s->session)
    look = {IconKind::Session, "Varo Pane Host: " + s->session->client_name + " is connected"};
  else if (s->service_connected)
    look = {IconKind::Idle, "Varo Pane Host: connected to the service"};
  else
    look = {IconKind::Off, "Varo Pane Host: not connected to the service"};
  // The tooltip can hold a device's name of any length, so it is cut once the whole text is put
  // together.
  look.tooltip = cut_utf16(look.tooltip, 127);
  return look;
}

}  // namespace varopane::tray
