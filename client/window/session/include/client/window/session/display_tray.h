// The displays tray: drops down from the top of the session view with the host's displays as
// tiles laid out as they stand on the host's desktop; opened by its quick button, Ctrl+Alt+D,
// its handle, or by holding Ctrl+Alt (the arrows pick a display, letting go switches to it).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/window/common/page_record.h"
#include "client/window/session/session.h"

namespace varopane::client::display_tray {

// One placed display of the tray.
struct DisplaySpot {
  uint32_t id = 0;
  float x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const DisplaySpot&, const DisplaySpot&) = default;
};

// The displays with a size, scaled to fit width x height and centred, each inset by the
// least of half the gap and a quarter of its scaled width and height. Relative to (0, 0).
std::vector<DisplaySpot> layout(std::span<const varoproto::DisplayInfo> displays, float width, float height, float gap);

// The tray's height for a view area's height: 0.42 of it, within 150..300 points.
float tray_height(float area_height);

// One frame of the reveal's animation toward the tray's goal; true while it still moves.
bool step_reveal(Session& s, float frame_seconds);

// Whether Ctrl+Alt counts as held this frame: from the hook's modifier bits while the hook
// takes keys, else from the toolkit's modifiers and the right Alt key.
bool ctrl_alt_held(bool hook_active, uint8_t hook_modifiers, const varoplatform::Modifiers& toolkit, bool right_alt_down);

// What tracking the hold asks the session view to do.
struct HoldOutcome {
  std::optional<uint32_t> switch_to;  // a display to switch to
  bool free_mouse = false;
};
HoldOutcome track_hold(Session& s, bool held, uint64_t now_ms);

// A key pressed during the frame (from the key routing): the hold's bookkeeping.
void key_pressed(Session& s, uint16_t usage);

// Ctrl+Alt+Right or Left: during a hold the target moves (nothing is sent); otherwise the
// display after the current one, when there are two or more. Returns the display to switch to.
std::optional<uint32_t> step(Session& s, int direction);

// The title the tray shows.
std::string title(const Session& s);

// The display previews wanted now differ from those asked for: the request to send.
std::optional<varoproto::DisplayPreviewRequest> previews_change(Session& s);

struct TrayClicks {
  std::optional<uint32_t> switch_to;
};
// Draws the tray and its handle over the area (animation and previews are the caller's).
TrayClicks show(varoplatform::Frame& frame, Session& s, const ViewRect& area, PageRecord& drawn);

}  // namespace varopane::client::display_tray
