// The put-away corner window, each frame while the window is put away: moving it into its
// corner once it has left full screen, dragging and flinging it to another corner or monitor,
// the glide there, following monitor changes, and a click that takes it up or, on its small
// button, ends the session.
#include <fmt/format.h>

#include <cmath>

#include "base/log.h"
#include "client/window/app.h"
#include "client/window/corner_window.h"
#include "client/window/session/devices.h"
#include "imgui.h"
#include "client/session/session_input.h"
#include "client/window/session/session_view.h"
#include "client/window/common/widgets.h"

namespace varopane::client {

namespace {

constexpr const char* kTarget = "varopane::client::app";
// The small button: a 22-point square 6 points in from the view's top-left corner.
constexpr float kButtonInset = 6, kButtonSize = 22;

bool in_button(float x, float y) {
  return x >= kButtonInset && y >= kButtonInset && x < kButtonInset + kButtonSize && y < kButtonInset + kButtonSize;
}

}  // namespace

void App::corner_frame(varoplatform::Frame& frame) {
  PutAway& p = *put_away_;
  const uint64_t window = frame.native_window();
  const auto& vp = frame.viewport();
  const double t = seconds_since_start();
  varoplatform::WindowOps* ops = world_.window_ops.get();

  // While a session is live the small window follows its display.
  if (Session* s = session()) {
    if (auto picture = devices::corner_picture(*s)) {
      // A newer picture takes the place of one an earlier session left.
      if (p.kept && *p.kept != *picture) {
        frame.free_texture(*p.kept);
        p.kept.reset();
      }
      p.picture = picture;
    }
    // A silent link is said in the corner as well, over the picture.
    frame.repaint_after(view::watch_silence(*s, now()));
    if (s->silent) {
      p.status = s->notice;
      s->silence_in_corner = true;
    } else if (std::exchange(s->silence_in_corner, false)) {
      p.status.reset();
    }
  }

  auto black = [&] {
    ImDrawList* d = ImGui::GetWindowDrawList();
    d->AddRectFilled(ImVec2(0, 0), ImVec2(vp.inner_width, vp.inner_height), IM_COL32(0, 0, 0, 255));
  };
  if (!window || !ops) {
    black();
    frame.repaint_after(std::chrono::milliseconds(50));
    return;
  }

  // The move into the corner waits until full screen has been left, 2 s at the most.
  if (p.place_after) {
    const double since = std::chrono::duration<double>(now() - *p.place_after).count();
    if ((!vp.fullscreen && since >= 0.12) || since >= 2) {
      if (auto rect = corner_rect(window, p.aspect)) {
        p.restore = ops->enter_corner(window, *rect);
        p.rect = *rect;
        p.place_after.reset();
        p.watched = ops->monitors();
        p.watched_at = t;
        frame.repaint_after(std::chrono::milliseconds(0));
      }
    }
    if (p.place_after) {
      black();
      frame.repaint_after(std::chrono::milliseconds(16));
      return;
    }
  }

  bool take_up_now = false, end_now = false;
  const float ppp = vp.pixels_per_point;

  // A drag begins with a press in this frame.
  bool pressed = false, released = false;
  std::pair<float, float> press_at{0, 0};
  for (const auto& e : frame.events()) {
    if (auto* b = std::get_if<varoplatform::window_event::Button>(&e); b && b->button == varoplatform::PointerButton::Primary) {
      if (b->down) pressed = true, press_at = {b->x, b->y};
      else released = true;
    }
  }
  if (pressed && !p.drag) {
    p.glide.reset();
    PutAway::Drag d;
    d.press = ops->cursor_pos();
    d.window = ops->window_rect(window);
    d.on_button = in_button(press_at.first, press_at.second);
    p.drag = std::move(d);
  }
  if (p.drag) {
    auto& d = *p.drag;
    const auto [cx, cy] = ops->cursor_pos();
    if (!d.moved && std::hypot(cx - d.press.first, cy - d.press.second) > 5.0 * ppp) d.moved = true;
    if (d.moved) {
      varoplatform::ScreenRect r = d.window;
      r.x = std::round(r.x + cx - d.press.first);
      r.y = std::round(r.y + cy - d.press.second);
      ops->move_window(window, r);
      p.rect = r;
    }
    if (d.samples.empty() || d.samples.back().x != cx || d.samples.back().y != cy) d.samples.push_back({cx, cy, t});
    std::erase_if(d.samples, [&](const corner_window::Sample& s) { return t - s.t > corner_window::kSampleWindow; });
    if (released || !ops->pointer_buttons_down()) {
      const auto velocity = corner_window::fling_velocity(d.samples, t);
      PutAway::Drag done = std::move(d);
      p.drag.reset();
      frame.repaint_after(std::chrono::milliseconds(0));
      if (!done.moved) {
        (done.on_button ? end_now : take_up_now) = true;
      } else {
        const auto monitors = ops->monitors();
        const varoplatform::ScreenRect now_at = ops->window_rect(window);
        if (auto land = corner_window::landing(monitors, now_at, velocity, p.aspect)) {
          const auto& m = monitors[land->monitor];
          VARO_INFO(kTarget, "put away: let go at {:.0f},{:.0f} at {:.0f},{:.0f} a second: to {:.0f},{:.0f} on {}", now_at.x,
                    now_at.y, velocity.first, velocity.second, land->rect.x, land->rect.y, m.name);
          p.glide = PutAway::Glide{now_at, land->rect, t};
          save_corner(m, land->rect);
        }
      }
    }
  }

  if (p.glide) {
    const double progress = std::min((t - p.glide->start) / corner_window::kAnimation, 1.0);
    if (progress >= 1) {
      ops->move_window(window, p.glide->to);
      p.rect = p.glide->to;
      p.glide.reset();
    } else {
      auto r = corner_window::glide(p.glide->from, p.glide->to, progress);
      ops->move_window(window, r);
      p.rect = r;
    }
    frame.repaint_after(std::chrono::milliseconds(16));
  }

  // The monitors, at most once a second while nothing moves the window.
  if (!p.drag && !p.glide && t - p.watched_at >= 1) {
    p.watched_at = t;
    auto monitors = ops->monitors();
    if (!corner_window::same_monitors(monitors, p.watched)) {
      p.watched = monitors;
      if (auto rect = corner_rect(window, p.aspect)) p.glide = PutAway::Glide{ops->window_rect(window), *rect, t};
      frame.repaint_after(std::chrono::milliseconds(16));
    }
  }

  // The view; over it, where the pointer is.
  float mx = -1, my = -1;
  bool over = false;
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  if (mouse.x >= 0 && mouse.y >= 0 && mouse.x < vp.inner_width && mouse.y < vp.inner_height) {
    over = true;
    mx = mouse.x, my = mouse.y;
  }
  show_put_away(frame, over, over && in_button(mx, my));

  if (end_now) {
    end_session_asked_ = true;
  } else if (take_up_now) {
    take_up(frame);
    return;
  }
  frame.repaint_after(std::chrono::milliseconds(1000));
}

void App::show_put_away(varoplatform::Frame& frame, bool pointer_over, bool over_button) {
  const PutAway& p = *put_away_;
  const auto& vp = frame.viewport();
  ImDrawList* d = ImGui::GetWindowDrawList();
  const ImVec2 a(0, 0), b(vp.inner_width, vp.inner_height);
  const ImVec2 c((a.x + b.x) / 2, (a.y + b.y) / 2);
  d->AddRectFilled(a, b, IM_COL32(24, 24, 24, 255));
  if (p.picture) {
    d->AddImage(ImTextureID(intptr_t(*p.picture)), a, b);
    drawn_.note_part("corner-picture", "", a.x, a.y, b.x, b.y);
  } else {
    const char* text = "Put away";
    ImVec2 size = ImGui::CalcTextSize(text);
    d->AddText(ImVec2(c.x - size.x / 2, c.y - 12 - size.y / 2), IM_COL32(150, 150, 150, 255), text);
  }
  ImGui::SetCursorScreenPos(ImVec2(c.x, c.y));
  if (p.status) {
    d->AddRectFilled(a, b, IM_COL32(0, 0, 0, 165));
    const float wrap = std::max(10.f, b.x - a.x - 40);
    ImVec2 size = ImGui::CalcTextSize(p.status->c_str(), nullptr, false, wrap);
    d->AddText(ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(c.x - size.x / 2, c.y - 10 - size.y / 2),
               IM_COL32(255, 255, 255, 255), p.status->c_str(), nullptr, wrap);
  }
  // The host's name in a strip along the bottom edge.
  d->AddRectFilled(ImVec2(a.x, b.y - 26), b, IM_COL32(0, 0, 0, 150));
  const float size13 = ImGui::GetFontSize() * 13.f / 14.f;
  d->PushClipRect(ImVec2(a.x + 10, b.y - 26), ImVec2(b.x - 10, b.y), true);
  d->AddText(ImGui::GetFont(), size13, ImVec2(a.x + 10, b.y - 13 - size13 / 2), IM_COL32(255, 255, 255, 255),
             p.host_name.c_str());
  d->PopClipRect();
  d->AddRect(a, b, IM_COL32(70, 70, 70, 255), 0, 0, 1);
  if (p.status || pointer_over) {
    const ImVec2 k(kButtonInset + kButtonSize / 2, kButtonInset + kButtonSize / 2);
    d->AddCircleFilled(k, 10, over_button ? IM_COL32(196, 43, 28, 255) : IM_COL32(0, 0, 0, 190));
    d->AddLine(ImVec2(k.x - 4, k.y - 4), ImVec2(k.x + 4, k.y + 4), IM_COL32(255, 255, 255, 255), 1.6f);
    d->AddLine(ImVec2(k.x + 4, k.y - 4), ImVec2(k.x - 4, k.y + 4), IM_COL32(255, 255, 255, 255), 1.6f);
  }
  ImGui::SetCursorScreenPos(ImVec2(0, 0));
  ImGui::Dummy(ImVec2(1, 1));
  drawn_.note(DrawnItem::Kind::Text, p.status.value_or("Put away"));
  drawn_.note(DrawnItem::Kind::Text, p.host_name);
}

}  // namespace varopane::client
