// Three small services of the live session: the host's pointer drawn over the picture, the local
// clipboard's text sent to the host when it changed, and pen samples mapped onto the host's
// picture.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "client/window/session/session.h"
#include "client/devices/pen.h"

namespace varopane::client::extras {

// How the host's pointer is drawn at a point: its image in a rectangle, or a plain marker (a
// white dot of radius 3 under a black ring of radius 3.5) when no image or stream is known.
struct PointerMark {
  std::optional<CursorImage> image;
  ViewRect rect;  // the image's rectangle; the marker's centre is (rect.x, rect.y)
};
PointerMark host_pointer_mark(const Session& s, float at_x, float at_y, float picture_left, float picture_right);
void draw_host_pointer(const Session& s, float at_x, float at_y, float picture_left, float picture_right);

// Sends a text read from the local clipboard to the host unless the echo memory refuses it.
void send_text(Session::ClipboardWatch& watch, const std::optional<std::string>& text, varopane::client::session::ClientSession& client);
// Takes what the looker read: the first read is what the clipboard held when the session began;
// a later change waits in `unsent` until the window has the focus.
void take_reads(Session::ClipboardWatch& watch);
// Before a paste: a change read and not sent goes now; while nothing changed since the session
// began, what the clipboard holds now goes, when it is read within 40 ms.
void send_before_paste(Session::ClipboardWatch& watch, varopane::client::session::ClientSession& client);

// This PC's clipboard for the window: the X11 CLIPBOARD selection (none when it cannot open).
std::shared_ptr<LocalClipboard> x11_local_clipboard();

// A pen sample's place on the host's picture: the window's physical pixels through the picture
// rectangle (points) and the zoom. The zoom's origin when the picture has no size.
std::pair<double, double> pen_point(const pen::PenSample& sample, const ViewRect& picture, float pixels_per_point,
                                    const varopane::client::book::Zoom& zoom);

// Hands the pen to the host inside `pen_area` (points; none: nowhere): the reports read since the
// last frame are kept where they belong, and those of the host go as "pen" changes and pen
// datagrams at their place on the picture. The reader is opened through `open_pen` on the
// first call that knows the window; one that cannot open is logged once and not tried again.
void forward_pen(Session& s, uint64_t window, const AppWorld& world, std::optional<ViewRect> pen_area,
                 const ViewRect& picture, float pixels_per_point, varopane::client::book::input::InputSink& sink);

}  // namespace varopane::client::extras
