// The window's input in a session: the frame's key, pointer, button and wheel events go to the
// host through the session's InputTranslator, in the order they came.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "client/window/session/session.h"

namespace varopane::client::input {

// The HID usage of one of the toolkit's 84 logical keys (by index); none for keys without
// one (Copy, Cut, Paste, Exclamationmark, the curly brackets) and indexes above 83.
std::optional<uint16_t> toolkit_key_to_usage(int key_index);

// Where the picture is drawn, to turn window points into fractions of the host's display.
struct PictureMap {
  float x = 0, y = 0, width = 0, height = 0;
  varopane::client::book::Zoom zoom;
  bool contains(float px, float py) const { return px >= x && py >= y && px < x + width && py < y + height; }
  // The host display's fraction under a window point (through the zoom), each within 0..1.
  std::pair<double, double> to_host(float px, float py) const;
};

// Where the frame's input may land, beside the picture's map.
struct RouteArea {
  ViewRect area;         // the view area
  ViewRect interaction;  // the area less the window's resize margins
  float tray_bottom = 0; // points above it belong to the displays tray
  bool withheld = false; // input does not go to the host
  bool right_alt_down = false;
  uint64_t session_ms = 0;
};

// What routing the frame found beside the shortcuts.
struct Routed {
  std::vector<varopane::client::book::input::LocalShortcut> shortcuts;  // in the order the keys came
  double zoom_steps = 0;                                     // Ctrl+Alt+wheel, in zoom steps
  bool raw_motion = false;                                   // the mouse itself moved
  bool moved_over_picture = false, clicked_on_picture = false;
  bool escape = false;
};

// Sends the scripted keys, the keyboard hook's keys and the frame's events to the host, in
// order; keeps the pointer's place, the Ctrl+Alt hold's bookkeeping and the magnifier.
Routed route_frame(Session& session, std::span<const varoplatform::WindowEvent> events, const PictureMap& map,
                   const RouteArea& where, varopane::client::book::input::InputSink& sink,
                   std::chrono::steady_clock::time_point now);

}  // namespace varopane::client::input
