// The pop-ups over the session view: the session menu, the picture quality page and the window
// picker. Each is placed while its flag is set; afterwards the session view carries out what it
// reported, and the quality choices go to the host once they settle.
#include <fmt/format.h>

#include "client/window/app.h"
#include "base/log.h"
#include "client/window/session/devices.h"
#include "client/window/session/menu.h"
#include "client/window/session/quality.h"
#include "imgui.h"
#include "client/session/session_input.h"
#include "client/window/common/widgets.h"

namespace varopane::client {

namespace {

constexpr ImGuiWindowFlags kPopup = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                                    ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove |
                                    ImGuiWindowFlags_NoFocusOnAppearing;

struct Box {
  float x = 0, y = 0, width = 0, height = 0;
  bool contains(float px, float py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

// A pointer button pressed this frame outside every box given.
bool pressed_outside(std::span<const varoplatform::WindowEvent> events, std::initializer_list<Box> boxes) {
  for (const auto& e : events) {
    auto* b = std::get_if<varoplatform::window_event::Button>(&e);
    if (!b || !b->down) continue;
    bool inside = false;
    for (const auto& box : boxes) inside |= box.contains(b->x, b->y);
    if (!inside) return true;
  }
  return false;
}

bool escape_pressed(std::span<const varoplatform::WindowEvent> events) {
  for (const auto& e : events)
    if (auto* k = std::get_if<varoplatform::window_event::KeyPress>(&e);
        k && k->down && k->logical == varoplatform::Key::Escape)
      return true;
  return false;
}

Box last_window_box() {
  ImVec2 p = ImGui::GetWindowPos(), s = ImGui::GetWindowSize();
  return Box{p.x, p.y, s.x, s.y};
}

}  // namespace

void App::show_session_popups(varoplatform::Frame& frame, Session& s, bool& disconnect) {
  namespace wc = varoplatform::window_command;
  const auto& vp = frame.viewport();
  varopane::client::session::SessionInputSink sink(*s.client);
  // The menu button, where the title bar drew it; the window's top right corner without one.
  const Box button = s.menu_button ? Box{s.menu_button->x, s.menu_button->y, s.menu_button->width, s.menu_button->height}
                                   : Box{vp.inner_width - 8, 2, 0, 0};
  // Outside full screen the pop-ups hang 6 points below the button; in full screen they stand
  // 6 points above it.
  const ImVec2 anchor = vp.fullscreen && s.menu_button ? ImVec2(button.x + button.width, button.y - 6)
                                                       : ImVec2(button.x + button.width, button.y + button.height + 6);
  const ImVec2 pivot = vp.fullscreen && s.menu_button ? ImVec2(1, 1) : ImVec2(1, 0);

  if (s.menu_open) {
    std::vector<menu::MenuAction> picked;
    ImGui::SetNextWindowPos(anchor, ImGuiCond_Always, pivot);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(6, 6));
    ImGui::Begin("##session-menu", nullptr, kPopup);
    const bool mac = s.welcome && s.welcome->platform == "macos";
    show_menu(picked, s, vp.fullscreen, mac, s.key_mapping);
    const Box box = last_window_box();
    ImGui::End();
    ImGui::PopStyleVar();
    if (!picked.empty() || escape_pressed(frame.events()) || pressed_outside(frame.events(), {box, button}))
      s.menu_open = false;
    for (const auto& action : picked) {
      menu::WindowRequests out;
      menu::apply(s, action, sink, vp.fullscreen, now(), out);
      if (out.fullscreen) frame.command(wc::Fullscreen{*out.fullscreen});
      if (out.capture) s.capture_request = *out.capture;
      if (out.system_keys)
        devices::set_system_keys(s, world_, poster_, frame.native_window(), *out.system_keys, now());
      if (out.put_away) s.put_away_requested = true;
      // The per-frame update ends the session after this frame, its devices let go first.
      if (out.disconnect) disconnect = true;
    }
  }

  if (s.quality_open) {
    quality::QualityValues v;
    v.status = quality::stream_text(s.stream, s.kbps / 1000, s.fps);
    v.offers_quality = s.offers("quality");
    v.data_saver_on = s.data_saver && s.offers("dataSaver");
    v.bitrate = s.bitrate;
    v.stream_bitrate = s.stream ? s.stream->bitrate : 10000000;
    v.resolution = s.resolution;
    v.offers_frame_rate = s.offers("frameRate");
    v.frame_rate = s.frame_rate;
    ImGui::SetNextWindowPos(anchor, ImGuiCond_Always, pivot);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14, 12));
    ImGui::Begin("##quality-page", nullptr, kPopup);
    show_quality(frame, v);
    const Box box = last_window_box();
    ImGui::End();
    ImGui::PopStyleVar();
    if (v.bitrate != s.bitrate || v.resolution != s.resolution) {
      s.bitrate = v.bitrate;
      s.resolution = v.resolution;
      s.quality_changed_at = now();
      frame.repaint_after(quality::kSettle);
    }
    if (v.frame_rate != s.frame_rate) {
      s.frame_rate = v.frame_rate;
      s.remembered.frame_rate = s.frame_rate;
      sink.send(varoproto::ControlMessage::make<varoproto::Kind::FrameRate>(
          {.fps = s.frame_rate == 0 ? 1u : std::min(s.frame_rate, 120u)}));
    }
    if (v.done || pressed_outside(frame.events(), {box})) s.quality_open = false;
  }

  if (s.windows_open) {
    bool done = false, refresh = false;
    std::optional<uint64_t> chosen;
    ImGui::SetNextWindowPos(anchor, ImGuiCond_Always, pivot);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14, 12));
    ImGui::Begin("##window-picker", nullptr, kPopup);
    show_windows(frame, done, refresh, s.windows, vp.inner_height, s.highlighted_window, chosen);
    const Box box = last_window_box();
    ImGui::End();
    ImGui::PopStyleVar();
    if (chosen) sink.send(varoproto::ControlMessage::make<varoproto::Kind::SelectWindow>({.id = *chosen}));
    if (refresh) {
      s.windows.reset();
      sink.send(varoproto::ControlMessage::make<varoproto::Kind::ListWindows>({}));
    }
    if (done || chosen || pressed_outside(frame.events(), {box})) s.windows_open = false;
  }

  // While the page is open a change waits until it settles; once it closed it goes at once.
  quality::send_quality(s, !s.quality_open, now(), sink);
  if (s.quality_changed_at) frame.repaint_after(std::chrono::milliseconds(50));
}

}  // namespace varopane::client
