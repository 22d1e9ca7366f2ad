// The session page of each frame: the figures sent once a second, the viewport kept in step with
// the window (debounced), the HDR choice, the input routed to the host before anything is drawn,
// then the picture, the statistics box and the notice.
#include "client/window/app.h"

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

namespace {

// The pointer over a resize margin: an arrow along the edge's axis, a diagonal at the corners.
varoplatform::CursorIcon resize_cursor(varoplatform::ResizeEdge edge) {
  using E = varoplatform::ResizeEdge;
  using C = varoplatform::CursorIcon;
  switch (edge) {
    case E::North:
    case E::South: return C::ResizeVertical;
    case E::East:
    case E::West: return C::ResizeHorizontal;
    case E::NorthEast:
    case E::SouthWest: return C::ResizeNeSw;
    case E::NorthWest:
    case E::SouthEast: return C::ResizeNwSe;
  }
  return C::Default;
}

constexpr const char* kTarget = "varopane::client::app";
constexpr auto kViewportSettle = std::chrono::milliseconds(250);
// A zoomed view asks for its region at most this often.
constexpr auto kRegionEvery = std::chrono::milliseconds(120);

}  // namespace

void App::check_hdr(varoplatform::Frame& frame, Session& s) {
  const uint64_t window = frame.native_window();
  if (!window || !world_.monitor_hdr) return;
  if (!s.screen_hdr || now() - s.screen_checked >= std::chrono::seconds(1)) {
    bool hdr = world_.monitor_hdr(window);
    if (s.screen_hdr != hdr) VARO_INFO(kTarget, "HDR: the window's screen is {}", hdr ? "in HDR" : "not in HDR");
    s.screen_hdr = hdr;
    s.screen_checked = now();
  }
  const bool wanted = *s.screen_hdr && !s.hdr_failed && s.stream && s.stream->hdr;
  if (!wanted) {
    if (s.hdr_view) {
      VARO_INFO(kTarget, "HDR: tone-mapped (the stream or the screen is not HDR)");
      s.hdr_view.reset();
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
      s.hdr_failed = true;
    }
  }
  if (s.decoder) s.decoder->set_p010_output(s.hdr_view != nullptr);
}

void App::update_session(varoplatform::Frame& frame, Session& s) {
  const auto t = now();
  const auto& vp = frame.viewport();
  // Figures, once a second.
  if (t - s.stats_at >= std::chrono::seconds(1)) {
    double elapsed = std::chrono::duration<double>(t - s.stats_at).count();
    s.stats_at = t;
    auto counters = s.client->take_counters();
    s.bytes_total += counters.video_bytes;
    double n = s.pictures;
    s.fps = n / elapsed;
    s.kbps = double(counters.video_bytes) * 8 / 1000 / elapsed;
    double decode_ms = s.decode_ms_total / std::max(n, 1.0), age_ms = s.age_ms_total / std::max(n, 1.0);
    varoproto::StatsReport report;
    report.fps = s.fps;
    report.kbps = s.kbps;
    report.framesDropped = counters.frame_gaps;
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
    if (const auto* hook = s.devices.keyboard.get(); hook && hook->is_taking())
      f.keys_taken = s.system_keys ? ", system shortcuts taken" : ", the Windows key taken";
    f.sound = s.devices.speaker != nullptr;
    f.microphone = s.devices.microphone != nullptr;
    f.captured = s.input.captured();
    f.host_mouse = s.caps && s.caps->mouse;
    f.clipboard = s.clipboard_watch.has_value();
    f.data_saver = s.data_saver && s.offers("dataSaver");
    f.zoom = s.zoom.scale;
    f.bytes_total = s.bytes_total;
    s.status_text = view::status_text(f);
    s.pictures = 0;
    s.decode_ms_total = s.age_ms_total = 0;
  }
  check_hdr(frame, s);

  // Minimised: the host pauses the video until the window shows again.
  if (vp.minimised != s.minimised) {
    s.minimised = vp.minimised;
    // Nothing shows the previews either: they stop until the window is back and asks again.
    if (vp.minimised && std::exchange(s.previews_requested, false))
      s.client->send(varoproto::ControlMessage(varoproto::DisplayPreviewRequest{false, 0, 0}));
    s.video_paused = vp.minimised;
    s.client->send(varoproto::ControlMessage::make<varoproto::Kind::VideoPaused>({.paused = vp.minimised}));
  } else if (!vp.minimised) {
    // The viewport (the picture's area), once the window's size has stood still for 250 ms.
    auto v = view::viewport_for(s, vp.inner_width, vp.inner_height, vp.pixels_per_point, options_.max_stream,
                                vp.fullscreen);
    if (v.width >= 64 && v.height >= 64) {
      if (v == s.viewport) {
        s.viewport_candidate.reset();
      } else if (!s.viewport_candidate || s.viewport_candidate->first != v) {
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
  // While zoomed the host is asked for the part in view, at full detail.
  if (s.welcomed() && s.offers("region")) {
    const varoproto::Region last = s.region_sent.value_or(varoproto::Region{});
    if (!s.zoom.overview_hit(last)) {
      if (s.region_at && t - *s.region_at < kRegionEvery) {
        frame.repaint_after(std::chrono::duration_cast<std::chrono::milliseconds>(kRegionEvery - (t - *s.region_at)) +
                            std::chrono::milliseconds(1));
      } else {
        const varoproto::Region wanted = s.zoom.overview().value_or(varoproto::Region{});
        s.region_sent = wanted;
        s.region_at = t;
        VARO_INFO(kTarget, "region: asking for {:.3f},{:.3f} {:.3f}x{:.3f} (view {:.1f}x)", wanted.x, wanted.y,
                  wanted.width, wanted.height, s.zoom.scale);
        s.client->send(varoproto::ControlMessage(wanted));
      }
    }
  }
  // A capture or release the host events asked for.
  if (auto request = std::exchange(s.capture_request, std::nullopt)) devices::set_mouse_captured(s, frame, *request, t);
  // Clipboard sharing: a change on this PC, read by the looker, is offered to the host while the
  // window has the focus.
  if (s.clipboard_watch) {
    auto& w = *s.clipboard_watch;
    extras::take_reads(w);
    if (vp.focused && w.unsent) {
      auto read = std::exchange(w.unsent, std::nullopt);
      w.seen = read->number;
      w.offer_pending = false;
      extras::send_text(w, read->text, *s.client);
    }
  }
  // About sixty frames a second, two while minimised; a silent link is noticed within the frame
  // after its time.
  using std::chrono::milliseconds;
  const milliseconds next = vp.minimised ? milliseconds(500) : milliseconds(16);
  frame.repaint_after(std::min(next, view::watch_silence(s, t)));
}

void App::show_session(varoplatform::Frame& frame, Session& s, bool& disconnect) {
  namespace wc = varoplatform::window_command;
  const auto& vp = frame.viewport();
  const auto t = now();
  // The window's own frame during a session: the bar at the top, or a strip under the picture
  // in full screen.
  // (Not once the window is closing: its frame has just been given back.)
  if (!s.decorations_hidden && !closing_) {
    s.decorations_hidden = true;
    frame.command(wc::Decorations{false});
  }
  const auto areas = title_bar::frame_areas(vp.inner_width, vp.inner_height, vp.fullscreen, view::picture_aspect(s));
  const view::Rect area = areas.picture;

  // 1, 2: the bar's place and the picture.
  s.title_rect = areas.bar;
  const view::Rect picture = view::picture_rect(area, s.picture_width, s.picture_height, s.scale, vp.pixels_per_point);
  const auto tex = view::texture_coords(s.zoom, s.stream ? s.stream->region : std::nullopt);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  if (s.hdr_view && s.hdr_shown) {
    // The HDR picture window shows through, told each frame which part goes where; this
    // window stays clear where the picture is.
    if (auto crop = view::hdr_crop(picture, area, s.picture_width, s.picture_height, s.zoom,
                                   s.stream ? s.stream->region : std::nullopt, vp.pixels_per_point))
      if (auto shown = s.hdr_view->present(crop->source, crop->destination); !shown)
        VARO_WARN(kTarget, "HDR: {}", shown.error().text());
  } else if (s.texture) {
    draw->AddImage(ImTextureID(intptr_t(*s.texture)), ImVec2(picture.x, picture.y),
                   ImVec2(picture.x + picture.width, picture.y + picture.height), ImVec2(float(tex.u0), float(tex.v0)),
                   ImVec2(float(tex.u1), float(tex.v1)));
  } else {
    // In an 18-point font, centred on the area.
    const std::string text = s.decoder_text.value_or("Waiting for the first picture");
    ImFont* font = ImGui::GetFont();
    const ImVec2 size = font->CalcTextSizeA(18, FLT_MAX, 0, text.c_str());
    const ImVec2 at(area.x + (area.width - size.x) / 2, area.y + (area.height - size.y) / 2);
    draw->AddText(font, 18, at, IM_COL32(160, 160, 160, 255), text.c_str());
    drawn_.note_part("picture-text", text, at.x, at.y, at.x + size.x, at.y + size.y);
  }
  const float tray_h = display_tray::tray_height(area.height);
  const float tray_bottom = area.y + s.tray_reveal * tray_h;
  const view::Rect interaction = vp.fullscreen || vp.maximised
                                     ? area
                                     : view::Rect{area.x + 6, area.y + 6, std::max(area.width - 12, 0.f),
                                                  std::max(area.height - 12, 0.f)};
  const bool controls_have_input =
      s.tray_reveal > 0.01f || s.tray_drag || s.tray_open || s.menu_open || s.quality_open || s.windows_open;

  // 4: input is withheld while the view's own controls have it (not a hold's tray) or unfocused.
  varopane::client::session::SessionInputSink sink(*s.client);
  const bool hold_tray = s.switcher_hold.since && s.switcher_hold.opened_tray;
  const bool withheld = (controls_have_input && !hold_tray) || !vp.focused || s.in_corner;
  s.input.set_suspended(withheld, sink);
  s.input_withheld = withheld;
  if (withheld) devices::set_mouse_captured(s, frame, false, t);
  if (auto* hook = s.devices.keyboard.get(); hook && hook->is_taking() == withheld) hook->set_taking(!withheld);

  // 5: the hook's keys and the frame's events to the host.
  input::PictureMap map{picture.x, picture.y, picture.width, picture.height, s.zoom};
  input::RouteArea where{area, interaction, tray_bottom, withheld, frame.right_alt_down(), session_ms(s)};
  auto routed = input::route_frame(s, frame.events(), map, where, sink, std::chrono::steady_clock::now());
  // 7: the pen belongs to the host over the picture (within the interaction area, below the
  // tray) while input goes there and the host takes a pen.
  std::optional<ViewRect> pen_area;
  if (!withheld && s.offers("pen")) pen_area = view::pen_area(picture, interaction, tray_bottom);
  extras::forward_pen(s, frame.native_window(), world_, pen_area, picture, vp.pixels_per_point, sink);
  // 3: Escape closes the view's pop-ups while they have the input.
  if (controls_have_input && routed.escape) s.tray_open = s.quality_open = s.windows_open = false;
  s.hook_active = s.system_keys && s.devices.keyboard && s.devices.keyboard->is_taking();
  if (!s.hook_active) s.hook_modifiers = 0;

  // 6: the zoom wheel, and the magnifier following the pointer.
  if (routed.zoom_steps != 0 && s.pointer_at) {
    const bool region = s.welcome && std::find(s.welcome->features.begin(), s.welcome->features.end(), "region") !=
                                         s.welcome->features.end();
    if (!region) {
      s.set_notice("This host cannot send part of its display.", t);
    } else {
      auto [fx, fy] = std::pair{picture.width > 0 ? (double(s.pointer_at->first) - picture.x) / picture.width : 0.0,
                                picture.height > 0 ? (double(s.pointer_at->second) - picture.y) / picture.height : 0.0};
      s.zoom.zoom_by(routed.zoom_steps, s.zoom.origin_x + fx / s.zoom.scale, s.zoom.origin_y + fy / s.zoom.scale, fx, fy);
    }
  }

  // 8: a Ctrl+Alt hold opens the tray; letting go switches.
  const uint8_t mods = s.hook_active ? s.hook_modifiers : s.input.local_mods();
  const bool held = display_tray::ctrl_alt_held(true, mods, {}, frame.right_alt_down());
  auto hold = display_tray::track_hold(s, held, session_ms(s));
  if (hold.switch_to) shortcuts::switch_display(s, *hold.switch_to, true);
  if (hold.free_mouse) s.capture_request = false;

  // 9: a game that hides the host's pointer gets the mouse; a captured pointer stays home.
  s.pointer_home_x = area.x + area.width / 2;
  s.pointer_home_y = area.y + area.height / 2;
  if (!s.input.captured() && s.capture_for_games && s.capture_armed) {
    if (routed.moved_over_picture && !s.capture_timer) s.capture_timer = session_ms(s);
    if (routed.clicked_on_picture || (s.capture_timer && session_ms(s) - *s.capture_timer >= 200)) {
      s.capture_timer.reset();
      s.captured_for_game = true;
      s.capture_armed = false;
      VARO_INFO(kTarget, "mouse: the host's pointer stayed hidden: a game has it");
      s.capture_request = true;
    } else if (s.capture_timer) {
      frame.repaint_after(std::chrono::milliseconds(50));
    }
  }
  if (s.input.captured() && routed.raw_motion &&
      (!s.pointer_at || !area.contains(s.pointer_at->first, s.pointer_at->second))) {
    frame.command(wc::Confine{true});
    frame.command(wc::CursorPosition{s.pointer_home_x, s.pointer_home_y});
  }

  // 10: the shortcuts that stay here.
  if (shortcuts::run(s, frame, routed.shortcuts, shortcuts::Context{world_, poster_, withheld, t})) disconnect = true;

  // 11, 12: the pointer over the picture, and the host's pointer drawn where it is.
  const bool over = s.pointer_at && picture.contains(s.pointer_at->first, s.pointer_at->second) &&
                    interaction.contains(s.pointer_at->first, s.pointer_at->second) && s.pointer_at->second >= tray_bottom;
  s.pointer_over_picture = over && !withheld;
  if (!controls_have_input) {
    if (s.input.captured()) {
      if (s.host_pointer && s.host_pointer->visible && !s.host_draws_pointer) {
        const double qx = (s.host_pointer->x / 65535.0 - s.zoom.origin_x) * s.zoom.scale;
        const double qy = (s.host_pointer->y / 65535.0 - s.zoom.origin_y) * s.zoom.scale;
        if (qx >= 0 && qx <= 1 && qy >= 0 && qy <= 1)
          extras::draw_host_pointer(s, float(picture.x + qx * picture.width), float(picture.y + qy * picture.height),
                                    picture.x, picture.x + picture.width);
      }
    } else if (over) {
      if (!std::exchange(s.local_pointer_hidden, true)) frame.command(wc::CursorVisible{false});
      // While the host has the pen, its own pointer follows the pen, not the mouse.
      if (!s.host_draws_pointer && !s.input.pen_in_range()) {
        extras::draw_host_pointer(s, s.pointer_at->first, s.pointer_at->second, picture.x, picture.x + picture.width);
        drawn_.note_part("host-pointer", "", s.pointer_at->first, s.pointer_at->second, s.pointer_at->first,
                    s.pointer_at->second);
      }
    } else if (std::exchange(s.local_pointer_hidden, false)) {
      frame.command(wc::CursorVisible{true});
    }
  }

  // The window has no frame of its own: its edges resize it.
  if (!vp.fullscreen && !vp.maximised && s.pointer_at) {
    if (auto edge = title_bar::resize_edge(vp.inner_width, vp.inner_height, s.pointer_at->first, s.pointer_at->second)) {
      frame.command(wc::SetCursorIcon{resize_cursor(*edge)});
      for (const auto& e : frame.events())
        if (auto* b = std::get_if<varoplatform::window_event::Button>(&e);
            b && b->down && b->button == varoplatform::PointerButton::Primary)
          frame.command(wc::StartResize{*edge});
    }
  }

  // 13: the title bar.
  // The sound button is lit only while the sound can play; why it cannot is said once.
  std::optional<std::string> speaker_trouble;
  if (s.devices.speaker) speaker_trouble = s.devices.speaker->trouble();
  if (speaker_trouble && !s.speaker_trouble_told) {
    s.speaker_trouble_told = true;
    s.set_notice("The host's sound cannot play: " + *speaker_trouble, t);
  }
  const bool notice_now = s.notice && view::notice_current(s.notice_time, t);
  auto clicks = title_bar::show(frame, s, vp.fullscreen, vp.maximised, notice_now,
                                s.devices.speaker && !speaker_trouble, s.devices.microphone != nullptr, drawn_);
  if (clicks.sound) {
    devices::sync_speaker(s, world_, t);
    // The sound is kept for the host with its two companions, as the menu keeps them.
    s.remembered.sound = s.sound;
    s.remembered.data_saver = s.data_saver;
    s.remembered.capture_for_games = s.capture_for_games;
  }
  if (clicks.microphone) devices::set_microphone(s, world_, s.devices.microphone == nullptr, t);

  // 15: the displays tray.
  if (s.tray_drag || display_tray::step_reveal(s, ImGui::GetIO().DeltaTime)) frame.repaint_after(std::chrono::milliseconds(0));
  if (auto request = display_tray::previews_change(s)) s.client->send(varoproto::ControlMessage(*request));
  auto tray = display_tray::show(frame, s, area, drawn_);
  if (tray.switch_to) shortcuts::switch_display(s, *tray.switch_to, true);

  // 18: the test pattern's line, the statistics box, then the notice. The line stays as long as
  // the pattern does, in full screen too: the picture alone would pass for a desktop.
  if (auto line = view::pattern_line(s)) {
    ImVec2 size = ImGui::CalcTextSize(line->c_str());
    ImVec2 at(area.x + (area.width - size.x) / 2, std::max(area.y, tray_bottom) + 12);
    draw->AddRectFilled(ImVec2(at.x - 12, at.y - 7), ImVec2(at.x + size.x + 12, at.y + size.y + 7),
                        IM_COL32(120, 60, 0, 210), 8);
    draw->AddText(at, IM_COL32(255, 255, 255, 255), line->c_str());
    drawn_.note_part("pattern-line", *line, at.x, at.y, at.x + size.x, at.y + size.y);
  }
  if (s.statistics && !s.status_text.empty()) {
    // In a 12-point font, its bottom left corner 10 points in from the area's.
    ImFont* font = ImGui::GetFont();
    const ImVec2 size = font->CalcTextSizeA(12, FLT_MAX, 0, s.status_text.c_str());
    const ImVec2 at(area.x + 10, area.y + area.height - 10 - size.y);
    draw->AddRectFilled(ImVec2(at.x - 6, at.y - 6), ImVec2(at.x + size.x + 6, at.y + size.y + 6), IM_COL32(0, 0, 0, 170),
                        6);
    draw->AddText(font, 12, at, IM_COL32(255, 255, 255, 255), s.status_text.c_str());
    drawn_.note_part("statistics", s.status_text, at.x, at.y, at.x + size.x, at.y + size.y);
  }
  if (s.notice) {
    if (!notice_now) {
      if (!vp.fullscreen) s.notice.reset();
    } else if (!vp.fullscreen) {
      ImFont* font = ImGui::GetFont();
      const ImVec2 size = font->CalcTextSizeA(14, FLT_MAX, 0, s.notice->c_str());
      const ImVec2 at(area.x + (area.width - size.x) / 2, area.y + area.height - 28 - size.y);
      draw->AddRectFilled(ImVec2(at.x - 12, at.y - 7), ImVec2(at.x + size.x + 12, at.y + size.y + 7),
                          IM_COL32(0, 0, 0, 190), 8);
      draw->AddText(font, 14, at, IM_COL32(255, 255, 255, 255), s.notice->c_str());
      drawn_.note_part("notice", *s.notice, at.x, at.y, at.x + size.x, at.y + size.y);
      frame.repaint_after(std::chrono::milliseconds(200));
    }
  }
}

}  // namespace varopane::client
