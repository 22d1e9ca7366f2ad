// The session view's geometry and texts: where the picture goes, which part of it shows, and
// the statistics line; the App draws with them every frame.
#pragma once

#include <optional>
#include <string>

#include "client/window/session/session.h"

namespace varopane::client::view {

using Rect = ViewRect;

// The picture's rectangle in the area: fit, fill (may exceed the area) or one picture pixel per
// screen pixel, centred. The area itself while there is no picture.
Rect picture_rect(const Rect& area, uint64_t width, uint64_t height, varopane::client::book::ScaleMode scale,
                  float pixels_per_point);

// Where the pen belongs to the host: the picture clipped to the interaction area, its top no
// higher than the tray's bottom edge; empty (zero width or height) when nothing is left.
Rect pen_area(const Rect& picture, const Rect& interaction, float tray_bottom);

// The picture's aspect in full screen: the current display's, else the stream's while not
// zoomed; none when neither is known.
std::optional<double> picture_aspect(const Session& s);

// The viewport the host is told: the picture's area under (or, in full screen, above) the
// session's own bar, in pixels, within the largest stream asked for.
varoproto::Viewport viewport_for(const Session& s, float inner_width, float inner_height, float pixels_per_point,
                                 std::pair<int64_t, int64_t> max_stream, bool full_screen);

// Which part of the texture shows, from the zoom and the stream's region: (u0, v0, u1, v1).
struct TexCoords {
  double u0 = 0, v0 = 0, u1 = 1, v1 = 1;
};
TexCoords texture_coords(const varopane::client::book::Zoom& zoom, const std::optional<varoproto::Region>& region);

// What the HDR picture window is told to show: the part of the picture (in its pixels) that the
// visible part of P within A shows, and where that goes in the window (in its pixels).
struct HdrCrop {
  varoplatform::PixelRect source, destination;
};
// None when nothing of the picture is visible.
std::optional<HdrCrop> hdr_crop(const Rect& picture, const Rect& area, uint64_t width, uint64_t height,
                                const varopane::client::book::Zoom& zoom, const std::optional<varoproto::Region>& region,
                                float pixels_per_point);

// The once-a-second figures as the statistics box shows them.
struct StatusFigures {
  double fps = 0, kbps = 0, age_ms = 0, decode_ms = 0;
  std::string path;
  uint32_t rtt_ms = 0;
  std::optional<varoproto::StreamDescription> stream;
  double host_fps = 0, host_encode_ms = 0;
  bool translated = true;
  std::string keys_taken;  // ", system shortcuts taken", ", the Windows key taken" or empty
  bool captured = false, host_mouse = false, clipboard = false, sound = false, microphone = false,
       data_saver = false;
  double zoom = 1;
  uint64_t bytes_total = 0;
};
std::string status_text(const StatusFigures& f);

// The line that stays over the picture while the host streams its test pattern in place of a
// desktop, whether it was started so or could not capture its display; none otherwise.
std::optional<std::string> pattern_line(const Session& s);

// Watches what comes from the host: a link silent for 750 ms is probed, one silent for 1.5 s is
// told in the notice (`silent`), until the host is heard again. Gives how soon to look again.
std::chrono::milliseconds watch_silence(Session& s, varo::Clock::time_point now);

// A notice counts as current for 2.6 seconds.
bool notice_current(varo::Clock::time_point set, varo::Clock::time_point now);

}  // namespace varopane::client::view
