// The session view's rules: where the picture goes and which part of it, the viewport a window
// size asks for, the status figures, the notice's life and the watch on a silent link (the page
// that draws them each frame: pages/session_page.cpp).
#include "client/window/session/session_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>

#include "base/log.h"
#include "client/window/session/devices.h"
#include "client/window/session/display_tray.h"
#include "client/window/session/driver.h"
#include "client/window/session/input.h"
#include "client/devices/keyboard.h"
#include "client/devices/speaker.h"
#include "client/window/session/session_extras.h"
#include "client/window/session/shortcuts.h"
#include "client/window/session/title_bar.h"
#include "imgui.h"
#include "client/session/session_input.h"
#include "link/net/addr.h"

namespace varopane::client {
namespace view {

// Works out where the picture sits in the window, which part of the stream fills it, and what the
// user is told about the link. The scale modes give a centred rectangle; zoom and stream region
// then turn it into texture coordinates or an HDR crop. Points are window units, and
// pixels_per_point or ppp converts them to physical pixels. The silence watch keeps its state in
// the session and returns the time until it wants to run again.
Rect picture_rect(const Rect& a, uint64_t w, uint64_t h, varopane::client::book::ScaleMode scale, float ppp) {
  if (w == 0 || h == 0 || !(a.width > 0) || !(a.height > 0)) return a;
  // An 800x600 area and a 1600x900 picture give 0.5 and 0.667. Fit takes the smaller: 800x450,
  // with 75 free above and below. Fill takes the larger: about 1067x600, hanging over by 133 on
  // both sides.
  double sx = double(a.width) / double(w), sy = double(a.height) / double(h);
  double s = 1;
  switch (scale) {
    case varopane::client::book::ScaleMode::Fit: s = std::isnan(std::min(sx, sy)) ? sx : std::min(sx, sy); break;
    case varopane::client::book::ScaleMode::Fill: s = std::isnan(std::max(sx, sy)) ? sx : std::max(sx, sy); break;
    // One picture pixel per physical pixel: at 2 pixels per point a pixel is half a point. The
    // floor prevents a division by zero.
    case varopane::client::book::ScaleMode::Native: s = 1.0 / std::max(double(ppp), 0.01); break;
  }
  float pw = float(double(w) * s), ph = float(double(h) * s);
  return Rect{a.x + a.width / 2 - pw / 2, a.y + a.height / 2 - ph / 2, pw, ph};
}

// The part of the picture that lies inside the interaction area and below the tray. When they do
// not meet, the width or height is 0, not negative.
Rect pen_area(const Rect& picture, const Rect& interaction, float tray_bottom) {
  const float left = std::max(picture.x, interaction.x);
  const float top = std::max({picture.y, interaction.y, tray_bottom});
  const float right = std::min(picture.x + picture.width, interaction.x + interaction.width);
  const float bottom = std::min(picture.y + picture.height, interaction.y + interaction.height);
  return Rect{left, top, std::max(right - left, 0.f), std::max(bottom - top, 0.f)};
}

std::optional<double> picture_aspect(const Session& s) {
  if (s.displays && s.display)
    for (const auto& d : s.displays->displays)
      if (d.id == *s.display && d.width > 0 && d.height > 0) return d.width / d.height;
  // The stream's own shape is used only without zoom, since a zoomed stream may carry just a
  // region of the desktop.
  if (!s.zoom.zoomed() && s.stream && s.stream->width > 0 && s.stream->height > 0)
    return double(s.stream->width) / double(s.stream->height);
  return std::nullopt;
}

varoproto::Viewport viewport_for(const Session& s, float inner_width, float inner_height, float pixels_per_point,
                                 std::pair<int64_t, int64_t> max_stream, bool full_screen) {
  // The title bar's share is taken off first, so the host is asked for the size of the picture
  // area and not of the window.
  const auto areas = title_bar::frame_areas(inner_width, inner_height, full_screen, picture_aspect(s));
  return driver::fit_viewport(double(areas.picture.width) * pixels_per_point,
                              double(areas.picture.height) * pixels_per_point, pixels_per_point, max_stream,
                              full_screen);
}

// Maps the zoomed view into the part of the desktop that the stream carries. A zoom of 4 from
// origin 0.5 shows 0.5 to 0.75; if the region starts at 0.5 and is 0.5 wide, the coordinates are 0
// to 0.5.
TexCoords texture_coords(const varopane::client::book::Zoom& zoom, const std::optional<varoproto::Region>& region) {
  varoproto::Region r = region.value_or(varoproto::Region{});
  auto axis = [&](double origin, double start, double size) {
    if (!(size > 0)) size = 1;
    double u0 = (origin - start) / size;
    double u1 = u0 + (1 / zoom.scale) / size;
    // The region can lag behind the zoom, so the view may reach past it; clamping keeps the lookup
    // inside the texture.
    return std::pair{std::clamp(u0, 0.0, 1.0), std::clamp(u1, 0.0, 1.0)};
  };
  auto [u0, u1] = axis(zoom.origin_x, r.x, r.width);
  auto [v0, v1] = axis(zoom.origin_y, r.y, r.height);
  return TexCoords{u0, v0, u1, v1};
}

namespace {
int32_t saturating_round(double v) {
  if (std::isnan(v)) return 0;
  return int32_t(std::clamp(std::round(v), double(INT32_MIN), double(INT32_MAX)));
}
}  // namespace

std::optional<HdrCrop> hdr_crop(const Rect& p, const Rect& a, uint64_t w, uint64_t h, const varopane::client::book::Zoom& zoom,
                                const std::optional<varoproto::Region>& region, float ppp) {
  // V is the part of picture P that shows inside area A. Fill and Native can make P larger than A.
  const float left = std::max(p.x, a.x), top = std::max(p.y, a.y);
  const float right = std::min(p.x + p.width, a.x + a.width), bottom = std::min(p.y + p.height, a.y + a.height);
  if (!(right > left) || !(bottom > top)) return std::nullopt;
  const varoproto::Region r = region.value_or(varoproto::Region{});
  // An edge of V as a fraction of P, through the zoom and the stream's region, in picture pixels.
  auto source = [&](float edge, float start, float size, double origin, double region_start, double region_size,
                    uint64_t pixels) {
    if (!(region_size > 0)) region_size = 1;
    const double f = (double(edge) - start) / std::max(double(size), 1.0);
    // Take P from -100, 1000 wide, in an area from 0 to 800, with no zoom and the full region. The
    // edges 0 and 800 become 0.1 and 0.9, or pixels 200 and 1800 of a 2000 wide picture.
    const double u = (origin - region_start) / region_size + f / (zoom.scale * region_size);
    return saturating_round(std::clamp(u, 0.0, 1.0) * double(pixels));
  };
  HdrCrop crop;
  crop.source = {source(left, p.x, p.width, zoom.origin_x, r.x, r.width, w),
                 source(top, p.y, p.height, zoom.origin_y, r.y, r.height, h),
                 source(right, p.x, p.width, zoom.origin_x, r.x, r.width, w),
                 source(bottom, p.y, p.height, zoom.origin_y, r.y, r.height, h)};
  crop.destination = {saturating_round(double(left) * ppp), saturating_round(double(top) * ppp),
                      saturating_round(double(right) * ppp), saturating_round(double(bottom) * ppp)};
  // A sliver can round to no pixels at all, and an empty source has nothing to show.
  if (crop.source.right <= crop.source.left || crop.source.bottom <= crop.source.top) return std::nullopt;
  return crop;
}

std::string status_text(const StatusFigures& f) {
  std::string stream = f.stream ? fmt::format("{}x{} {}", f.stream->width, f.stream->height, f.stream->source) : "";
  std::string mouse = !f.captured      ? "pointing"
                      : f.host_mouse   ? "captured"
                                       : "captured (as a trackpad: the host has no `mouse`)";
  auto on = [](bool b) { return b ? "on" : "off"; };
  return fmt::format(
      "{:.0f} fps  {:.0f} kbps  {}\nage {:.0f} ms  decode {:.1f} ms  rtt {} ms\n{}  host {:.0f} fps, encode {:.1f} "
      "ms\nkeys {}{}  mouse {}  clipboard {}\nsound {}  microphone {}  data saver {}  zoom {:.1f}x  data {:.1f} MB",
      f.fps, f.kbps, f.path, f.age_ms, f.decode_ms, f.rtt_ms, stream, f.host_fps, f.host_encode_ms,
      f.translated ? "translated here" : "as an older host expects", f.keys_taken, mouse,
      f.clipboard ? "shared" : "not shared", on(f.sound), on(f.microphone), on(f.data_saver), f.zoom,
      double(f.bytes_total) / 1e6);
}

std::optional<std::string> pattern_line(const Session& s) {
  if (!s.stream || s.stream->source != "test-pattern") return std::nullopt;
  const std::string host = s.welcome && !s.welcome->hostName.empty() ? s.welcome->hostName : "The host";
  return host + " sends its test pattern, not its desktop.";
}

// A set time later than now also counts as current, because the difference is then negative.
bool notice_current(varo::Clock::time_point set, varo::Clock::time_point now) {
  return now - set < std::chrono::milliseconds(2600);
}

}  // namespace view

namespace {

constexpr const char* kTarget = "varopane::client::app";
// A host that sends nothing for this long is asked (a clock ping it answers at once), again
// every half second; after the longer wait the user is told.
constexpr auto kProbeAfter = std::chrono::milliseconds(750);
constexpr auto kProbeEvery = std::chrono::milliseconds(500);
constexpr auto kSilentAfter = std::chrono::milliseconds(1500);

}  // namespace

// Call it again after the returned time at the latest. Any change in the client's heard count ends
// the silence; otherwise the quiet time decides whether to probe, to warn or just to wait.
std::chrono::milliseconds view::watch_silence(Session& s, varo::Clock::time_point t) {
  using std::chrono::milliseconds;
  if (const uint64_t n = s.client->heard(); n != s.heard) {
    s.heard = n;
    s.heard_at = t;
    // Cleared so that the next silence is probed as soon as it reaches the first limit.
    s.probed_at.reset();
    if (std::exchange(s.silent, false)) {
      VARO_INFO(kTarget, "the host is heard again");
      s.set_notice("The host answers again.", t);
    }
  }
  // Before the welcome there is no probing, and the host name used below is not there yet.
  if (!s.welcomed()) return milliseconds(1000);
  const auto quiet = t - s.heard_at;
  if (quiet >= kProbeAfter && (!s.probed_at || t - *s.probed_at >= kProbeEvery)) {
    s.client->probe();
    s.probed_at = t;
  }
  if (quiet >= kSilentAfter) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(quiet).count();
    // The exchange lets the log line through once per silence, while the notice below is renewed
    // on each call. That keeps its seconds counting and stops it from expiring.
    if (!std::exchange(s.silent, true))
      VARO_WARN(kTarget, "nothing from the host for {} ms: the link is silent",
                std::chrono::duration_cast<milliseconds>(quiet).count());
    s.set_notice(fmt::format("Nothing has come from {} for {} second{}: waiting for the link to come back.",
                             s.welcome->hostName, seconds, seconds == 1 ? "" : "s"),
                 t);
    return milliseconds(250);
  }
  // Time left to the next limit: 300 ms of quiet gives 450 ms, and 900 ms gives 600 ms.
  const auto due = quiet < kProbeAfter ? kProbeAfter - quiet : kSilentAfter - quiet;
  // The cast drops fractions, so a remainder under a millisecond would become 0 and make the
  // caller spin.
  return std::max(std::chrono::duration_cast<milliseconds>(due), milliseconds(1));
}

}  // namespace varopane::client
