// The session's own title bar: outside full screen the window's caption (move, maximise on a
// double click, minimise, maximise and close buttons), in full screen the exit and put-away
// buttons; in both the host's name (or the notice), the quick buttons and the menu button. Its
// geometry is pure; drawing it runs inside the session view's frame.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/window/common/page_record.h"
#include "client/window/session/session.h"

namespace varopane::client::title_bar {

// The bar's colour, rgb(22, 23, 27).
inline constexpr uint8_t kBarRgb[3] = {22, 23, 27};
inline constexpr float kWindowedHeight = 44;
inline constexpr float kFullScreenStrip = 36;

enum class QuickButton { Displays, Quality, Sound, Microphone };

struct Layout {
  ViewRect bar;
  float control_height = 24;
  std::optional<ViewRect> close, maximise, minimise;       // outside full screen
  ViewRect menu;
  std::optional<ViewRect> group;                           // the quick buttons' pill
  std::vector<ViewRect> quick;
  std::optional<ViewRect> exit_full_screen, put_away;      // in full screen
  float text_left = 0, text_right = 0;                     // where the title may go
};
Layout layout(const ViewRect& bar, bool full_screen, size_t quick_buttons);

// The quick buttons that exist for this session, in order.
std::vector<QuickButton> quick_buttons(const Session& s);

// The notice while current, else "{host} · {display}" with two or more displays and the
// current one among them, else the host's name (empty before the welcome).
std::string title_text(const Session& s, bool notice_current);

// Where the picture and the bar lie in a window of the size: windowed, the bar across the top
// and the picture below; in full screen the picture of the display's aspect (when known) with
// a strip under it, the two centred as one block.
struct Areas {
  ViewRect picture;
  ViewRect bar;
};
Areas frame_areas(float width, float height, bool full_screen, std::optional<double> aspect);

// The window edge a point within 6 points of it lies on (corners where two margins meet), for
// resizing a window that has no frame of its own; none inside.
std::optional<varoplatform::ResizeEdge> resize_edge(float width, float height, float x, float y);

// What a click on the bar asks of the session view beyond the session's own flags.
struct Clicks {
  bool sound = false;       // the sound switch was toggled
  bool microphone = false;  // the microphone button was clicked
};

// Draws the bar into the current toolkit window and its parts into the record; window commands
// go to the frame.
Clicks show(varoplatform::Frame& frame, Session& s, bool full_screen, bool maximised, bool notice_current,
            bool speaker_on, bool microphone_on, PageRecord& drawn);

}  // namespace varopane::client::title_bar
