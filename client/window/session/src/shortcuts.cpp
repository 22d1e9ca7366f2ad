// The session shortcuts and the display switch.
#include "client/window/session/shortcuts.h"

#include "base/log.h"
#include "client/window/session/devices.h"
#include "client/window/session/display_tray.h"
#include "client/devices/keyboard.h"

namespace varopane::client::shortcuts {

// Carries out the session's local shortcuts and switches between the host's displays. Each code
// toggles session state, commands the window or sends the host a message; disconnecting is only
// reported back, for the caller to do. A switch records the new display without waiting for an
// answer and drops any armed mouse capture, while a capture already held is asked to end.
void switch_display(Session& s, uint32_t display, bool reset_zoom) {
  if (reset_zoom) s.zoom.reset();
  s.client->send(varoproto::ControlMessage::make<varoproto::Kind::SelectDisplay>({.id = display}));
  s.display = display;
  s.capture_armed = false;
  s.capture_timer.reset();
  s.host_pointer_shown = true;
  if (s.input.captured()) s.capture_request = false;
}

bool run(Session& s, varoplatform::Frame& frame, std::span<const varopane::client::book::input::LocalShortcut> codes,
         const Context& c) {
  using LS = varopane::client::book::input::LocalShortcut;
  bool disconnect = false;
  // Codes run in order, and those after a disconnect are still carried out.
  for (LS code : codes) {
    switch (code) {
      case LS::FullScreen: {
        const bool on = !frame.viewport().fullscreen;
        VARO_INFO("varopane::client::app", "full screen {}", on ? "on" : "off");
        frame.command(varoplatform::window_command::Fullscreen{on});
        break;
      }
      case LS::CaptureMouse:
        // An active capture is let go of in any case; a new one starts only when it is not
        // withheld.
        devices::set_mouse_captured(s, frame, !s.input.captured() && !c.withheld, c.now);
        break;
      case LS::SystemKeys:
        devices::set_system_keys(s, c.world, c.poster, frame.native_window(), !s.system_keys, c.now);
        break;
      case LS::Displays: s.tray_open = !s.tray_open; break;
      case LS::Statistics: s.statistics = !s.statistics; break;
      case LS::Disconnect: disconnect = true; break;
      case LS::PutAway: s.put_away_requested = true; break;
      case LS::Windows:
        if (s.windows_open) {
          s.windows_open = false;
        } else if (s.offers("windowList")) {
          // The old list and highlight are cleared before asking, so the picker does not open on
          // windows from an earlier answer.
          s.windows.reset();
          s.highlighted_window.reset();
          s.windows_open = true;
          s.client->send(varoproto::ControlMessage::make<varoproto::Kind::ListWindows>());
        }
        break;
      case LS::RightArrow:
      case LS::LeftArrow:
        // With no display to step to, nothing is sent. The zoom is kept here.
        if (auto d = display_tray::step(s, code == LS::RightArrow ? 1 : -1)) switch_display(s, *d, false);
        break;
    }
  }
  return disconnect;
}

}  // namespace varopane::client::shortcuts
