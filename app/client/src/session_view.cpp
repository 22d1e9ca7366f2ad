// The session's part of each frame: the figures sent once a second, the viewport kept in step
// with the window (debounced), the HDR choice, the input routed to the host before anything is
// drawn, then the picture, the statistics box and the notice.
#include "client/session_view.h"

#include <fmt/format.h>

#include <cmath>

#include "base/log.h"
#include "client/driver.h"
#include "client/input.h"
#include "imgui.h"
#include "varoclient/session_input.h"
#include "varolink/addr.h"

namespace varopane_client {
namespace view {

// Places the picture centred in the area. For a 2000x1000 picture in a 1000x1000 area the ratios
// are 0.5 and 1: Fit takes 0.5 and gives 1000x500 at y 250, Fill takes 1 and gives 2000x1000 at x
// -500, so it overhangs both sides.
Rect picture_rect(const Rect& a, uint64_t w, uint64_t h, varodesktop::ScaleMode scale, float ppp) {
  // Without a picture size yet, the whole area stands in, which also avoids dividing by zero
  // below. The negated tests catch NaN sizes too.
  if (w == 0 || h == 0 || !(a.width > 0) || !(a.height > 0)) return a;
  double sx = double(a.width) / double(w), sy = double(a.height) / double(h);
  double s = 1;
  switch (scale) {
    case varodesktop::ScaleMode::Fit: s = std::isnan(std::min(sx, sy)) ? sx : std::min(sx, sy); break;
    case varodesktop::ScaleMode::Fill: s = std::isnan(std::max(sx, sy)) ? sx : std::max(sx, sy); break;
    // The area is in points, so dividing by the pixels per point maps one picture pixel to one
    // screen pixel: at 2, a picture 1920 wide takes 960 points. The floor of 0.01 keeps the
    // division finite.
    case varodesktop::ScaleMode::Native: s = 1.0 / std::max(double(ppp), 0.01); break;
  }
  float pw = float(double(w) * s), ph = float(double(h) * s);
  return Rect{a.x + a.width / 2 - pw / 2, a.y + a.height / 2 - ph / 2, pw, ph};
}

// Finds which part of the texture the zoomed view shows when the stream may carry only a region of
// the display. At zoom 2 with origin 0.25, a region starting at 0 with size 1 gives 0.25 to 0.75;
// a region starting at 0.25 with size 0.5 gives 0 to 1, the whole texture. What lies outside the
// region is cut off at the texture's edge.
TexCoords texture_coords(const varodesktop::Zoom& zoom, const std::optional<varoproto::Region>& region) {
  varoproto::Region r = region.value_or(varoproto::Region{});
  auto axis = [&](double origin, double start, double size) {
    if (!(size > 0)) size = 1;
    double u0 = (origin - start) / size;
    double u1 = u0 + (1 / zoom.scale) / size;
    return std::pair{std::clamp(u0, 0.0, 1.0), std::clamp(u1, 0.0, 1.0)};
  };
  auto [u0, u1] = axis(zoom.origin_x, r.x, r.width);
  auto [v0, v1] = axis(zoom.origin_y, r.y, r.height);
  return TexCoords{u0, v0, u1, v1};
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

// The limit itself is excluded: a notice is over once exactly 2600 ms have passed.
bool notice_current(varo::Clock::time_point set, varo::Clock::time_point now) {
  return now - set < std::chrono::milliseconds(2600);
}

}  // namespace view

namespace {

constexpr const char* kTarget = "varopane_client::app";
constexpr auto kViewportSettle = std::chrono::milliseconds(250);

// False until the host's welcome has arrived, so a feature counts as missing before then.
bool offers(const Session& s, std::string_view feature) {
  if (!s.welcome) return false;
  const auto& f = s.welcome->features;
  return std::find(f.begin(), f.end(), feature) != f.end();
}

}  // namespace

// Opens or closes the HDR view as the screen and the stream change, and keeps the decoder's output
// format in step with it. Without a native window or a way to ask about the screen, it leaves
// everything as it is.
void App::check_hdr(varoplatform::Frame& frame, Session& s) {
  const uint64_t window = frame.native_window();
  if (!window || !world_.monitor_hdr) return;
  // The screen is asked on the first call and then at most once a second, though this runs every
  // frame; the answer is kept in between.
  if (!s.screen_hdr || now() - s.screen_checked >= std::chrono::seconds(1)) {
    bool hdr = world_.monitor_hdr(window);
    // An empty screen_hdr differs from both answers, so the first one is logged as well as later
    // changes.
    if (s.screen_hdr != hdr) VARO_INFO(kTarget, "HDR: the window's screen is {}", hdr ? "in HDR" : "not in HDR");
    s.screen_hdr = hdr;
    s.screen_checked = now();
  }
  const bool wanted = *s.screen_hdr && !s.hdr_failed && s.stream && s.stream->hdr;
  if (!wanted) {
    if (s.hdr_view) {
      VARO_INFO(kTarget, "HDR: tone-mapped (the stream or the screen is not HDR)");
      s.hdr_view.reset();
      // Cleared together with the view, so that show_session goes back to drawing the texture.
      s.hdr_shown = false;
    }
  } else if (!s.hdr_view) {
    auto surface = world_.hdr_surface ? world_.hdr_surface(window) : nullptr;
    auto opened = surface ? HdrView::open(std::move(surface))
                          : varo::Result<std::unique_ptr<HdrView>>(varo::Error("no HDR surface on this system"));
    if (opened) {
      s.hdr_view = std::move(*opened);
      VARO_INFO(kTarget, "HDR: shown as HDR, on a screen in HDR");
    } else {
      VARO_WARN(kTarget, "HDR: cannot be shown as HDR, tone-mapped instead: {}", opened.error().text());
      // Remembers the failure so that opening isn't tried again, and the warning logged again, on
      // each following frame.
      s.hdr_failed = true;
    }
  }
  // Runs after the view has been opened or dropped, so the decoder gives P010 pictures only while
  // there is a view to take them.
  if (s.decoder) s.decoder->set_p010_output(s.hdr_view != nullptr);
}

void App::update_session(varoplatform::Frame& frame, Session& s) {
  const auto t = now();
  const auto& vp = frame.viewport();
  // Figures, once a second.
  if (t - s.stats_at >= std::chrono::seconds(1)) {
    // Rates are divided by the time that really passed, as a frame may come late: 90 pictures in
    // 1.5 seconds are 60 fps.
    double elapsed = std::chrono::duration<double>(t - s.stats_at).count();
    s.stats_at = t;
    auto counters = s.client->take_counters();
    s.bytes_total += counters.video_bytes;
    double n = s.pictures;
    s.fps = n / elapsed;
    s.kbps = double(counters.video_bytes) * 8 / 1000 / elapsed;
    // The divisor is at least 1, so a second without pictures doesn't divide by zero.
    double decode_ms = s.decode_ms_total / std::max(n, 1.0), age_ms = s.age_ms_total / std::max(n, 1.0);
    varoproto::StatsReport report;
    report.fps = s.fps;
    report.kbps = s.kbps;
    report.framesDropped = counters.frame_gaps;
    // Without pictures there is nothing to average, so both fields stay unset and the host isn't
    // told of a 0 ms decode.
    if (n > 0) report.codecMs = decode_ms, report.frameAgeMs = age_ms;
    report.rttMs = s.client->min_round_trip();
    s.client->send(varoproto::ControlMessage(report));
    auto link = s.client->link()->figures();
    view::StatusFigures f;
    f.fps = s.fps;
    f.kbps = s.kbps;
    f.path = std::string(varolink::to_string(link.path));
    f.rtt_ms = link.rtt_ms;
    f.age_ms = age_ms;
    f.decode_ms = decode_ms;
    f.stream = s.stream;
    if (s.host_stats) f.host_fps = s.host_stats->fps.value_or(0), f.host_encode_ms = s.host_stats->codecMs.value_or(0);
    f.translated = s.input.translates();
    f.captured = s.input.captured();
    f.host_mouse = s.caps && s.caps->mouse;
    f.clipboard = s.clipboard_watch.has_value();
    f.data_saver = s.data_saver && offers(s, "dataSaver");
    f.zoom = s.zoom.scale;
    f.bytes_total = s.bytes_total;
    s.status_text = view::status_text(f);
    // The sums start again here, after both the report and the status text have used them.
    s.pictures = 0;
    s.decode_ms_total = s.age_ms_total = 0;
  }
  check_hdr(frame, s);

  // Minimised: the host pauses the video until the window shows again.
  if (vp.minimised != s.minimised) {
    // Sent on a change only, not every frame. While minimised the viewport branch is skipped, so
    // the size of a minimised window is never offered to the host.
    s.minimised = vp.minimised;
    s.client->send(varoproto::ControlMessage::make<varoproto::Kind::VideoPaused>({.paused = vp.minimised}));
  } else if (!vp.minimised) {
    // The viewport, once the window's size has stood still for 250 ms.
    auto v = driver::fit_viewport(double(vp.inner_width) * vp.pixels_per_point,
                                  double(vp.inner_height) * vp.pixels_per_point, vp.pixels_per_point,
                                  options_.max_stream, vp.fullscreen);
    // A smaller size is ignored and leaves both the sent viewport and any candidate untouched.
    if (v.width >= 64 && v.height >= 64) {
      if (v == s.viewport) {
        // The window is back at the size the host already has, so a change that was still waiting
        // is dropped.
        s.viewport_candidate.reset();
      } else if (!s.viewport_candidate || s.viewport_candidate->first != v) {
        // Each new size restarts the wait, so a window being dragged sends nothing until it rests.
        // The repaint is asked for just past the 250 ms of kViewportSettle, when the candidate can
        // be accepted.
        s.viewport_candidate = std::pair{v, t};
        frame.repaint_after(std::chrono::milliseconds(260));
      } else if (t - s.viewport_candidate->second < kViewportSettle) {
        frame.repaint_after(std::chrono::milliseconds(60));
      } else {
        s.viewport = v;
        s.viewport_candidate.reset();
        s.client->set_viewport(v);
      }
    }
  }
  // A capture or release the host events asked for.
  if (auto request = std::exchange(s.capture_request, std::nullopt)) {
    s.input.set_captured(*request);
    frame.command(varoplatform::window_command::CursorVisible{!*request});
    frame.command(varoplatform::window_command::Confine{*request});
  }
  // Clipboard sharing: a change on this PC is offered to the host.
  if (s.clipboard_watch && vp.focused) {
    auto& w = *s.clipboard_watch;
    uint64_t number = w.local->change_number();
    if (number != w.seen || w.offer_pending) {
      // Marked as seen before reading, so a clipboard without readable text isn't read again each
      // frame but only after its next change. offer_pending forces the first offer even if the
      // number hasn't moved.
      w.seen = number;
      w.offer_pending = false;
      if (auto text = w.local->read_text())
        if (auto out = w.sync.outgoing(*text)) s.client->send(varoproto::ControlMessage(varoproto::ClipboardContent{*out}));
    }
  }
  // About 60 frames a second while visible, and two a second while minimised, so the steps above
  // keep running without any input.
  frame.repaint_after(vp.minimised ? std::chrono::milliseconds(500) : std::chrono::milliseconds(16));
}

void App::show_session(varoplatform::Frame& frame, Session& s, bool& disconnect) {
  const auto& vp = frame.viewport();
  const view::Rect area{0, 0, vp.inner_width, vp.inner_height};
  // The same rectangle and zoom serve both the input map and the drawing below, so a click reaches
  // the host at the spot the user sees under the pointer.
  const view::Rect picture = view::picture_rect(area, s.picture_width, s.picture_height, s.scale, vp.pixels_per_point);
  const auto tex = view::texture_coords(s.zoom, s.stream ? s.stream->region : std::nullopt);

  // Input first: it goes out before anything is drawn.
  varoclient::SessionInputSink sink(*s.client);
  const bool withheld = !vp.focused || s.in_corner;
  // Set before routing, so this frame's events already meet the new state.
  s.input.set_suspended(withheld, sink);
  input::PictureMap map{picture.x, picture.y, picture.width, picture.height, s.zoom};
  auto shortcuts = input::route_frame(s, frame.events(), map, sink, std::chrono::steady_clock::now());
  for (auto code : shortcuts) {
    using LS = varodesktop::input::LocalShortcut;
    if (code == LS::Statistics) s.statistics = !s.statistics;
    // Only raises the caller's flag; the session stays alive for the rest of this function, which
    // still uses it.
    if (code == LS::Disconnect) disconnect = true;
    if (code == LS::FullScreen) frame.command(varoplatform::window_command::Fullscreen{!vp.fullscreen});
    // Only leaves a request, which the next update_session carries out along with the cursor
    // changes.
    if (code == LS::CaptureMouse) s.capture_request = !s.input.captured();
  }

  ImDrawList* draw = ImGui::GetWindowDrawList();
  // An open view is not enough: until hdr_shown is set, the texture or the waiting text is still
  // drawn.
  if (s.hdr_view && s.hdr_shown) {
    // The HDR picture window shows through; this window stays clear where the picture is.
  } else if (s.texture) {
    draw->AddImage(ImTextureID(intptr_t(*s.texture)), ImVec2(picture.x, picture.y),
                   ImVec2(picture.x + picture.width, picture.y + picture.height), ImVec2(float(tex.u0), float(tex.v0)),
                   ImVec2(float(tex.u1), float(tex.v1)));
  } else {
    const std::string text = s.decoder_text.value_or("Waiting for the first picture");
    ImVec2 size = ImGui::CalcTextSize(text.c_str());
    draw->AddText(ImVec2(area.x + (area.width - size.x) / 2, area.y + (area.height - size.y) / 2),
                  IM_COL32(160, 160, 160, 255), text.c_str());
  }
  s.pointer_over_picture = !withheld;

  // The text is first made with the first set of figures, so the box stays away until then.
  if (s.statistics && !s.status_text.empty()) {
    ImVec2 size = ImGui::CalcTextSize(s.status_text.c_str());
    ImVec2 at(area.x + 10, area.y + area.height - 10 - size.y);
    // The background goes into the draw list before the text, since later entries are painted over
    // earlier ones.
    draw->AddRectFilled(ImVec2(at.x - 6, at.y - 6), ImVec2(at.x + size.x + 6, at.y + size.y + 6), IM_COL32(0, 0, 0, 170),
                        6);
    draw->AddText(at, IM_COL32(255, 255, 255, 255), s.status_text.c_str());
  }
  if (s.notice) {
    if (!view::notice_current(s.notice_time, now())) {
      // In full screen the notice is neither drawn nor cleared here; one that ran out meanwhile is
      // cleared on the first frame back in a window.
      if (!vp.fullscreen) s.notice.reset();
    } else if (!vp.fullscreen) {
      ImVec2 size = ImGui::CalcTextSize(s.notice->c_str());
      ImVec2 at(area.x + (area.width - size.x) / 2, area.y + area.height - 28 - size.y);
      draw->AddRectFilled(ImVec2(at.x - 12, at.y - 7), ImVec2(at.x + size.x + 12, at.y + size.y + 7),
                          IM_COL32(0, 0, 0, 190), 8);
      draw->AddText(at, IM_COL32(255, 255, 255, 255), s.notice->c_str());
      // Asks for another frame so that the notice can disappear in time even when nothing else
      // happens.
      frame.repaint_after(std::chrono::milliseconds(200));
    }
  }
}

}  // namespace varopane_client
