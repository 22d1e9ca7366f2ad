// The tray process's state and the rules that turn its events (answers from the host, menu
// choices, pane clicks) into commands for the host and into `TrayAction`s. Nothing here touches
// a window: the window thread holds the state, collects actions, gives the state back, and only
// then runs them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tray/host_records.h"
#include "tray/tray_draw.h"
#include "tray/tray_options.h"

namespace varopane::tray {

using draw::PaneKind;
using Clock = std::chrono::steady_clock;

namespace action {
struct RefreshIcon {};
struct ShowPane { PaneKind pane; bool activate; };
struct HidePane { PaneKind pane; };
struct LayoutPane { PaneKind pane; };
struct RepaintPane { PaneKind pane; };
struct CopyText { std::string text; };
struct StartElevated { std::vector<std::string> args; };
struct StartTimer { std::uint32_t id; std::uint32_t ms; };
struct ShowWarning { std::string text; };
struct OpenWindow { std::optional<std::string> host_id; };
struct FocusWindow {};
struct Close {};
}  // namespace action

using TrayAction = std::variant<action::RefreshIcon, action::ShowPane, action::HidePane, action::LayoutPane,
                                action::RepaintPane, action::CopyText, action::StartElevated, action::StartTimer,
                                action::ShowWarning, action::OpenWindow, action::FocusWindow, action::Close>;
// "ShowPane(pairing, not activated)": for logs and test transcripts.
std::string describe(const TrayAction& action);

// Timers of the tray window.
namespace timer {
inline constexpr std::uint32_t repaint_pairing = 1, icon_retry = 2, close = 3;
}

// One answer the ask thread brought: the command sent and the host's reply or why none came.
struct AskResult {
  host::control::Command command;
  varo::Result<host::control::Reply> result;
};

struct TrayState {
  std::string pipe;
  TrayMode mode;
  std::vector<std::string> window_options;

  std::optional<host::control::Snapshot> last;
  std::optional<std::string> problem;
  std::optional<std::string> notice;
  std::vector<std::string> host_ids;  // of the menu's host entries, ids 100 and up

  std::optional<std::string> armed_key;  // the request whose Approve is being armed
  Clock::time_point armed_from{};
  std::optional<std::string> dismissed_key;
  // A device approved here that the paired list does not hold yet: the host ends the request
  // before the device has finished pairing, and the pane waits (a few state answers at most)
  // to say it paired instead of closing in between.
  std::optional<std::string> approved_device;
  int approved_waits = 0;

  bool answered = false;
  bool pane_shown_for_request = false;
  bool quitting = false;
  bool settings_sent = false;
  bool step_done = false;  // Forget and Privacy: the step's answer came and the tray closes
  bool pane_visible[2] = {false, false};  // by PaneKind, as the windows last were

  // Commands for the ask thread, in order; the window thread hands them over after each step.
  std::vector<host::control::Command> outbox;

  bool any_pane_visible() const { return pane_visible[0] || pane_visible[1]; }
  bool approve_armed(Clock::time_point now) const { return armed_key && now >= armed_from; }
};

// "DEVICE:CODE", the key by which one pairing request is told from another.
std::string request_key(const host::control::Request& request);

// Every answer of one wake-up, oldest first, and the actions they call for (run once, in order).
std::vector<TrayAction> process_answers(TrayState& state, std::vector<AskResult> results);

// A menu id chosen from the icon's menu.
std::vector<TrayAction> menu_chosen(TrayState& state, std::uint32_t id);
// A pane button clicked (already checked to be the button pressed and released on).
std::vector<TrayAction> pane_clicked(TrayState& state, const draw::PaneAction& action, Clock::time_point now);
// The pane's close box.
std::vector<TrayAction> pane_closed(TrayState& state, PaneKind pane);

std::vector<TrayAction> show_pairing_code(TrayState& state);
std::vector<TrayAction> close_pairing(TrayState& state);
std::vector<TrayAction> change_privacy(TrayState& state, const PrivacyChange& change);
std::vector<std::string> pairing_args(const std::string& pipe);
// After the runner: arm Approve for a newly shown request (1 s from `now`, repaint at 1050 ms).
std::vector<TrayAction> arm_approve(TrayState& state, Clock::time_point now);

// The view a pane draws from.
draw::PaneView pane_view(const TrayState& state, PaneKind pane, Clock::time_point now);

// The icon's kind and tooltip for the last snapshot; the tooltip is cut to 127 UTF-16 units.
struct IconLook {
  draw::IconKind kind;
  std::string tooltip;
};
IconLook icon_look(const std::optional<host::control::Snapshot>& snapshot);
// A UTF-8 text cut after `units` UTF-16 code units (a pair may be split: its lead is dropped
// rather than kept alone, so the text stays valid UTF-8).
std::string cut_utf16(std::string_view text, std::size_t units);

}  // namespace varopane::tray
