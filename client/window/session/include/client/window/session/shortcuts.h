// The Ctrl+Alt shortcuts that stay on this computer, carried out in the order their keys came,
// and the display switch they share with the displays tray.
#pragma once

#include <span>

#include "client/window/session/session.h"

namespace varopane::client::shortcuts {

// Shows display d: the zoom back to the whole picture when asked, "selectDisplay" to the host,
// a game's automatic capture disarmed and a captured mouse let go after this frame.
void switch_display(Session& s, uint32_t display, bool reset_zoom);

struct Context {
  const AppWorld& world;
  const AppPoster& poster;
  bool withheld = false;
  varo::Clock::time_point now;
};

// Carries out the frame's shortcuts; true when one asked to end the session.
bool run(Session& s, varoplatform::Frame& frame, std::span<const varopane::client::book::input::LocalShortcut> codes,
         const Context& context);

}  // namespace varopane::client::shortcuts
