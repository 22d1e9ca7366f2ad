// The session menu's rows and what each does (drawn by pages/menu_page.cpp).
#include "client/window/session/menu.h"
#include "client/window/session/menu_row.h"

#include <fmt/format.h>

#include "base/log.h"
#include "imgui.h"
#include "client/window/common/widgets.h"

namespace varopane::client::menu {

namespace {

using Kind = MenuAction::Kind;
using varopane::client::book::KeyMapping;

// Builds the session menu from the current state and carries out the row that was picked. A row
// holds a MenuAction, which apply later receives and switches on, so the two meet only in that
// value. Changes for the host go out through the sink, changes of view are made in the session,
// and what the window must do is left in WindowRequests for the caller. Choices meant to last are
// also copied to s.remembered.
MenuRow row(std::string label, MenuAction action, bool checked = false, std::string shortcut = "") {
  return MenuRow{MenuRow::Type::Row, std::move(label), std::move(shortcut), checked, action};
}
MenuRow separator() { return MenuRow{MenuRow::Type::Separator, "", "", false, {}}; }

// Sent in list order, which matters because presses and releases must reach the host as they were
// made.
void send_keys(varopane::client::book::input::InputSink& sink, const std::vector<varoproto::KeyEvent>& keys) {
  for (const auto& k : keys) sink.send(varoproto::ControlMessage(k));
}

}  // namespace


// Built from the state passed in, so check marks are right only for that moment and the rows must
// be made again after a change. Rows that need a host feature appear only when the host offers it.
std::vector<MenuRow> rows(const Session& s, bool full_screen, bool host_is_mac, KeyMapping mapping) {
  const bool mac_platform = s.welcome && s.welcome->platform == "macos";
  std::vector<MenuRow> out;
  if (s.offers("dataSaver")) out.push_back(row("Data Saver", {Kind::ToggleDataSaver}, s.data_saver));
  out.push_back(row("Statistics", {Kind::ToggleStatistics}, s.statistics, "Ctrl+Alt+S"));
  if (s.offers("region")) {
    out.push_back(separator());
    out.push_back(row("Magnify", {Kind::ZoomStep, 1.0}, false, "Ctrl+Alt+Wheel"));
    out.push_back(row("Reduce", {Kind::ZoomStep, -1.0}));
    // The small margin keeps rounding left over from zooming back out from showing this row at
    // full view.
    if (s.zoom.scale > 1.0001) out.push_back(row("Whole Display", {Kind::WholeDisplay}));
  }
  out.push_back(separator());
  out.push_back(row("Capture Mouse", {Kind::ToggleMouseCapture}, s.input.captured(), "Ctrl+Alt+M"));
  out.push_back(row("Capture Mouse for Games", {Kind::ToggleCaptureForGames}, s.capture_for_games));
  out.push_back(row("System Shortcuts to the Host", {Kind::ToggleSystemKeys}, s.system_keys, "Ctrl+Alt+K"));
  out.push_back(row("Full Screen", {Kind::ToggleFullScreen}, full_screen, "Ctrl+Alt+F"));
  if (s.offers("virtualDisplay"))
    out.push_back(row("Display Sized to This Window", {Kind::ToggleVirtualDisplay}, s.virtual_display));
  if (s.offers("hdr")) out.push_back(row("HDR", {Kind::ToggleHdr}, s.hdr));
  // One page serves both features, so either is enough for the row.
  if (s.offers("quality") || s.offers("frameRate")) out.push_back(row("Picture Quality…", {Kind::OpenQuality}));
  if (s.offers("windowList")) out.push_back(row("Windows…", {Kind::OpenWindows}, false, "Ctrl+Alt+L"));
  out.push_back(separator());
  if (host_is_mac) {
    out.push_back(MenuRow{MenuRow::Type::Heading, "Keys to the Mac", "", false, {}});
    // The 0 fills the zoom step, which this action does not use, to reach the mapping after it.
    out.push_back(row("Alt is ⌘ (in their order)", {Kind::SetKeyMapping, 0, KeyMapping::Position},
                      mapping == KeyMapping::Position));
    out.push_back(row("Ctrl is ⌘ (shortcuts)", {Kind::SetKeyMapping, 0, KeyMapping::Shortcuts},
                      mapping == KeyMapping::Shortcuts));
    out.push_back(row("Windows Key is ⌘ (as labelled)", {Kind::SetKeyMapping, 0, KeyMapping::Literal},
                      mapping == KeyMapping::Literal));
    out.push_back(separator());
  }
  out.push_back(row(mac_platform ? "Spotlight" : "Windows Key", {Kind::TapWindowsKey}));
  if (!mac_platform) out.push_back(row("Send Ctrl+Alt+Del", {Kind::SendCtrlAltDel}));
  out.push_back(row("Refresh Picture", {Kind::RefreshPicture}));
  out.push_back(separator());
  out.push_back(row("Put Away in the Corner", {Kind::PutAway}, false, "Ctrl+Alt+W"));
  out.push_back(row("Disconnect", {Kind::Disconnect}, false, "Ctrl+Alt+Q"));
  return out;
}

// The third value is the modifier mask after the event, 2 for Ctrl and 4 for Alt: it climbs 2, 6,
// stays 6 while Delete goes down and up, then falls 2, 0. Releasing in reverse order leaves
// nothing held on the host.
std::vector<varoproto::KeyEvent> ctrl_alt_del() {
  return {{0xE0, true, 2}, {0xE2, true, 6}, {0x4C, true, 6}, {0x4C, false, 6}, {0xE2, false, 2}, {0xE0, false, 0}};
}

void apply(Session& s, const MenuAction& action, varopane::client::book::input::InputSink& sink, bool full_screen,
           varo::Clock::time_point now, WindowRequests& out) {
  using varoproto::ControlMessage;
  using varoproto::Kind;
  // Stores three settings together, so a toggle of one also records the present state of the other
  // two.
  auto remember_mouse_and_sound = [&] {
    s.remembered.sound = s.sound;
    s.remembered.data_saver = s.data_saver;
    s.remembered.capture_for_games = s.capture_for_games;
  };
  switch (action.kind) {
    case MenuAction::Kind::ToggleDataSaver:
      s.data_saver = !s.data_saver;
      // The flag is flipped first, so the host is told the new state.
      sink.send(ControlMessage::make<Kind::DataSaver>({.enabled = s.data_saver}));
      remember_mouse_and_sound();
      s.set_notice(s.data_saver ? "The data saver is on: a smaller picture, fewer frames, less sound."
                                : "The data saver is off.",
                   now);
      break;
    case MenuAction::Kind::ToggleStatistics: s.statistics = !s.statistics; break;
    case MenuAction::Kind::ZoomStep:
      if (s.offers("region")) {
        // The middle of what shows stays in the middle.
        const double cx = s.zoom.origin_x + 0.5 / s.zoom.scale, cy = s.zoom.origin_y + 0.5 / s.zoom.scale;
        // The middle of the view is the origin plus half the visible part: at scale 2 and origin
        // 0.25 that is 0.25 + 0.25 = 0.5. Passing 0.5, 0.5 as its place in the view pins it there.
        s.zoom.zoom_by(action.step, cx, cy, 0.5, 0.5);
      } else {
        s.set_notice("This host cannot send part of its display.", now);
      }
      break;
    case MenuAction::Kind::WholeDisplay: s.zoom = varopane::client::book::Zoom{}; break;
    // Only a request; the input's own capture state is not touched here, so the check mark changes
    // once the caller has acted.
    case MenuAction::Kind::ToggleMouseCapture: out.capture = !s.input.captured(); break;
    case MenuAction::Kind::ToggleCaptureForGames:
      s.capture_for_games = !s.capture_for_games;
      // Turning the setting off releases a capture that was made for a game, while one the user
      // asked for stays.
      if (!s.capture_for_games && s.input.captured() && s.captured_for_game) out.capture = false;
      remember_mouse_and_sound();
      s.set_notice(s.capture_for_games ? "The mouse is captured by itself while a game hides the pointer."
                                       : "The mouse is no longer captured for games.",
                   now);
      break;
    // Left to the caller like full screen: s.system_keys keeps its old value here.
    case MenuAction::Kind::ToggleSystemKeys: out.system_keys = !s.system_keys; break;
    case MenuAction::Kind::ToggleFullScreen: out.fullscreen = !full_screen; break;
    case MenuAction::Kind::ToggleVirtualDisplay:
      s.virtual_display = !s.virtual_display;
      sink.send(ControlMessage(varoproto::VirtualDisplayState{s.virtual_display, std::nullopt}));
      s.remembered.virtual_display = s.virtual_display;
      break;
    case MenuAction::Kind::ToggleHdr:
      s.hdr = !s.hdr;
      sink.send(ControlMessage::make<Kind::Hdr>({.enabled = s.hdr}));
      s.remembered.hdr = s.hdr;
      break;
    case MenuAction::Kind::OpenQuality: s.quality_open = true; break;
    case MenuAction::Kind::OpenWindows:
      // The old list and highlight are dropped before the page opens, so it does not offer windows
      // that may be gone while the host's answer is on its way.
      s.windows.reset();
      s.highlighted_window.reset();
      s.windows_open = true;
      sink.send(ControlMessage::make<Kind::ListWindows>({}));
      break;
    case MenuAction::Kind::SetKeyMapping: {
      // Picking the mapping already in use must not release keys the user is holding.
      if (action.mapping == s.key_mapping) break;
      // The held keys are released while the old mapping is still in place. After the reset the
      // translator could no longer name what it had pressed, and those keys would stay down on the
      // host.
      send_keys(sink, s.input.release_all());
      s.input.reset_keys(action.mapping);
      s.key_mapping = action.mapping;
      s.remembered.key_mapping = action.mapping;
      switch (action.mapping) {
        case KeyMapping::Shortcuts:
          s.set_notice("Keys by shortcut: Ctrl is ⌘, so Ctrl+C copies on the Mac.", now);
          break;
        case KeyMapping::Literal: s.set_notice("Keys as labelled: Ctrl is ⌃, Alt ⌥, Windows ⌘.", now); break;
        case KeyMapping::Position:
          s.set_notice("Keys in their order: Ctrl, Windows, Alt are ⌃, ⌥, ⌘ on the Mac.", now);
          break;
      }
      break;
    }
    case MenuAction::Kind::TapWindowsKey: send_keys(sink, s.input.tap_meta()); break;
    case MenuAction::Kind::SendCtrlAltDel:
      // Sent as ready-made events past the input translator, so the key mapping does not alter the
      // combination.
      send_keys(sink, ctrl_alt_del());
      s.set_notice("Ctrl+Alt+Del sent.", now);
      break;
    // Asks for a full picture that does not build on earlier frames, which clears leftover picture
    // errors.
    case MenuAction::Kind::RefreshPicture: sink.send(ControlMessage::make<Kind::Keyframe>({})); break;
    case MenuAction::Kind::PutAway: out.put_away = true; break;
    // The session is not ended here; the caller acts on the flag.
    case MenuAction::Kind::Disconnect: out.disconnect = true; break;
  }
}

}  // namespace varopane::client::menu
