// The displays tray: layout, animation, the Ctrl+Alt hold, previews and drawing.
#include "client/window/session/display_tray.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "imgui.h"
#include "client/book/switcher.h"

namespace varopane::client::display_tray {
namespace {

// Keeps a sliding panel of display tiles in step with the session and decides when the shown
// display changes. tray_open is the goal, tray_reveal the fraction that step_reveal eases towards
// it, and show draws the panel at that fraction and takes clicks and drags. The Ctrl+Alt hold
// lives in switcher_hold: track_hold opens the tray, step moves the target, key_pressed gives the
// hold up, and letting go yields the switch. A key that arrives with the hold must reach
// key_pressed before track_hold runs, or the tray opens for a plain shortcut.
constexpr const char* kTarget = "varopane::client::app";

// The pointer goes into the session's own list, so it must not be kept once that list is replaced.
// Null means no list yet or an id that has left it.
const varoproto::DisplayInfo* find_display(const Session& s, uint32_t id) {
  if (!s.displays) return nullptr;
  for (const auto& d : s.displays->displays)
    if (d.id == id) return &d;
  return nullptr;
}

}  // namespace

std::vector<DisplaySpot> layout(std::span<const varoproto::DisplayInfo> displays, float width, float height, float gap) {
  std::vector<const varoproto::DisplayInfo*> kept;
  for (const auto& d : displays)
    if (d.width > 0 && d.height > 0) kept.push_back(&d);
  // The negated comparisons also turn away NaN. Past this point the box has a positive size, so
  // the divisions below are sound.
  if (kept.empty() || !(width > 0) || !(height > 0)) return {};
  double left = kept[0]->x, top = kept[0]->y, right = kept[0]->x + kept[0]->width, bottom = kept[0]->y + kept[0]->height;
  for (const auto* d : kept) {
    // Displays may lie left of or above the origin, so the corner has to be searched for and is
    // subtracted later.
    left = std::min(left, d->x);
    top = std::min(top, d->y);
    right = std::max(right, d->x + d->width);
    bottom = std::max(bottom, d->y + d->height);
  }
  const double bw = right - left, bh = bottom - top;
  const double k = std::min(double(width) / bw, double(height) / bh);
  const double ox = (double(width) - bw * k) * 0.5, oy = (double(height) - bh * k) * 0.5;
  std::vector<DisplaySpot> out;
  for (const auto* d : kept) {
    const double sw = d->width * k, sh = d->height * k;
    // Half the gap comes off each side, but at most a quarter of the tile, so a tiny tile keeps at
    // least half its size instead of turning negative.
    const double inset = std::min({double(gap) / 2, sw / 4, sh / 4});
    out.push_back(DisplaySpot{d->id, float((d->x - left) * k + ox + inset), float((d->y - top) * k + oy + inset),
                              float(sw - 2 * inset), float(sh - 2 * inset)});
  }
  return out;
}

// 42 percent of the area, held at 150 for areas up to about 357 high and at 300 from about 714.
float tray_height(float area_height) { return std::clamp(0.42f * area_height, 150.f, 300.f); }

// Moves a share of the remaining way per frame: at 60 frames a second the share is 0.2, so opening
// runs 0, 0.2, 0.36 and so on. True means still moving, so another frame is needed.
bool step_reveal(Session& s, float frame_seconds) {
  const float goal = s.tray_open ? 1.f : 0.f;
  // A long stall counts as 0.05 seconds, a share of 0.6, so the tray still visibly slides after
  // it.
  const float k = std::min(std::min(frame_seconds, 0.05f) * 12, 1.f);
  s.tray_reveal += (goal - s.tray_reveal) * k;
  // The easing alone would creep towards the goal without end; the snap ends it on the exact
  // value.
  if (std::abs(goal - s.tray_reveal) < 0.004f) {
    s.tray_reveal = goal;
    return false;
  }
  return true;
}

// Right Alt is refused on both paths because AltGr can be reported as Ctrl+Alt and would open the
// tray while typing. The hook's mask tells left from right; the toolkit's flags do not, hence the
// separate argument.
bool ctrl_alt_held(bool hook_active, uint8_t mods, const varoplatform::Modifiers& t, bool right_alt_down) {
  if (hook_active) {
    const bool ctrl = mods & (0x01 | 0x10), shift = mods & (0x02 | 0x20), gui = mods & (0x08 | 0x80);
    return ctrl && (mods & 0x04) && !shift && !gui && !(mods & 0x40);
  }
  return t.alt && t.ctrl && !t.shift && !t.command && !right_alt_down;
}

// Works on the edges of the hold: the first held frame opens the tray, the first frame without it
// ends the hold and may name a display to switch to.
HoldOutcome track_hold(Session& s, bool held, uint64_t now_ms) {
  HoldOutcome out;
  auto& h = s.switcher_hold;
  // Taken on each call, so a press counts only for the hold that starts in this very call.
  const bool pressed = std::exchange(h.key_pressed, false);
  if (held && !h.since) {
    h.since = now_ms;
    h.used = pressed;
    if (!pressed) {
      h.opened_tray = true;
      h.target = s.display;
      VARO_INFO(kTarget, "switcher: held open on display {}", s.display.value_or(0));
      s.tray_open = true;
      // A mouse captured for a game could not reach the tiles, so the caller is asked to free it.
      if (s.input.captured() && s.captured_for_game) out.free_mouse = true;
    }
  } else if (held) {
    if (std::exchange(h.cancel_tray, false)) s.tray_open = false;
  } else if (h.since) {
    h.since.reset();
    if (h.opened_tray) {
      const auto d = h.target ? h.target : s.display;
      VARO_INFO(kTarget, "switcher: let go on display {}", d.value_or(0));
      // The target may have left the list during the hold, so it is looked up again; staying on
      // the same display asks for nothing.
      if (d && s.displays && d != s.display && find_display(s, *d)) out.switch_to = *d;
      s.tray_open = false;
    } else if (h.cancel_tray) {
      s.tray_open = false;
    }
    h.target.reset();
    h.cancel_tray = false;
    h.opened_tray = false;
  }
  // The tray was closed by other means while the keys are still down, such as a click on a tile.
  // The hold is spent, so letting go later does not switch as well.
  if (h.opened_tray && !s.tray_open) {
    h.opened_tray = false;
    h.target.reset();
    h.used = true;
  }
  return out;
}

void key_pressed(Session& s, uint16_t usage) {
  // The right and left arrows do not end a hold.
  if (usage == 79 || usage == 80) return;
  auto& h = s.switcher_hold;
  if (h.since) {
    h.used = true;
    if (h.opened_tray) {
      h.opened_tray = false;
      h.target.reset();
      // The tray is not closed here; track_hold does that on its next call, whether the keys are
      // still held or just released.
      h.cancel_tray = true;
    }
  }
  h.key_pressed = true;
}

// During a hold this moves the target and returns nothing, since the switch waits for the release.
// Otherwise the neighbour is returned at once, provided there are two displays or more.
std::optional<uint32_t> step(Session& s, int direction) {
  if (!s.displays) return std::nullopt;
  const auto& list = s.displays->displays;
  auto& h = s.switcher_hold;
  if (h.since) {
    const uint32_t from = h.target ? *h.target : s.display.value_or(0);
    h.target = varopane::client::book::switcher::next_display(list, from, direction).value_or(from);
    h.opened_tray = true;
    s.tray_open = true;
    return std::nullopt;
  }
  if (list.size() < 2) return std::nullopt;
  return varopane::client::book::switcher::next_display(list, s.display.value_or(0), direction);
}

std::string title(const Session& s) {
  const auto& h = s.switcher_hold;
  if (h.since && h.target && h.opened_tray && s.displays && !s.displays->displays.empty()) {
    if (h.target != s.display) {
      const auto* d = find_display(s, *h.target);
      return fmt::format("Let go of Ctrl+Alt to switch to {}", d ? d->name : std::string());
    }
    const auto* d = s.display ? find_display(s, *s.display) : nullptr;
    return fmt::format("Let go of Ctrl+Alt to stay on {}", d ? d->name : std::string());
  }
  return s.displays && !s.displays->displays.empty() ? "Displays" : "Session";
}

// Answers only when the wish changes, and records it as requested at that moment, so the caller
// must send what it gets. A tray still sliding shut counts as showing.
std::optional<varoproto::DisplayPreviewRequest> previews_change(Session& s) {
  const bool wanted = (s.tray_reveal > 0.01f || s.tray_open) && !s.video_paused;
  if (wanted == s.previews_requested) return std::nullopt;
  s.previews_requested = wanted;
  return varoproto::DisplayPreviewRequest{wanted, 320, std::nullopt};
}

TrayClicks show(varoplatform::Frame& frame, Session& s, const ViewRect& area, PageRecord& drawn) {
  TrayClicks clicks;
  const float H = tray_height(area.height);
  const float bottom = area.y + s.tray_reveal * H;
  // The content hangs from the panel's lower edge and slides in with it: at height 300 and reveal
  // 0.25 the edge is 75 below the area's top and the content starts 225 above it.
  const float content_top = bottom - H;
  ImDrawList* d = ImGui::GetWindowDrawList();
  if (s.tray_reveal * H > 0.5f) {
    d->AddRectFilled(ImVec2(area.x, area.y), ImVec2(area.x + area.width, bottom), IM_COL32(20, 22, 27, 242), 14,
                     ImDrawFlags_RoundCornersBottom);
    const std::string heading = title(s);
    ImFont* font = ImGui::GetFont();
    d->AddText(font, 15, ImVec2(area.x + 24, content_top + 14), IM_COL32(200, 200, 200, 255), heading.c_str());
    drawn.note_part("tray", "", area.x, area.y, area.x + area.width, bottom);
    drawn.note_part("tray-title", heading, area.x + 24, content_top + 14, area.x + 24, content_top + 29);
    if (s.displays) {
      const float left = area.x + 24, top = content_top + 40;
      for (const auto& spot : layout(s.displays->displays, area.width - 48, H - 66, 10)) {
        const ViewRect tile{left + spot.x, top + spot.y, spot.width, spot.height};
        const auto* info = find_display(s, spot.id);
        ImGui::SetCursorScreenPos(ImVec2(tile.x, tile.y));
        // ImGui does not accept a zero-sized button, hence the floor of 1. The display id in the
        // label keeps a tile's identity when the order changes.
        const bool pressed = ImGui::InvisibleButton(fmt::format("tray-tile-{}", spot.id).c_str(),
                                                    ImVec2(std::max(tile.width, 1.f), std::max(tile.height, 1.f)));
        const bool over = ImGui::IsItemHovered();
        if (over) frame.command(varoplatform::window_command::SetCursorIcon{varoplatform::CursorIcon::PointingHand});
        const ImVec2 a(tile.x, tile.y), b(tile.x + tile.width, tile.y + tile.height);
        d->AddRectFilled(a, b, IM_COL32(48, 48, 48, 255), 6);
        if (auto it = s.previews.find(spot.id); it != s.previews.end())
          d->AddImageRounded(ImTextureID(intptr_t(it->second)), a, b, ImVec2(0, 0), ImVec2(1, 1),
                             IM_COL32(255, 255, 255, 255), 6);
        const bool current = s.display == spot.id;
        const bool target = s.switcher_hold.since && s.switcher_hold.opened_tray && s.switcher_hold.target == spot.id;
        ImU32 outline = IM_COL32(90, 90, 90, 255);
        float thickness = 1;
        // Later lines win: the hold's target over the current display, and that over hovering.
        if (over) outline = IM_COL32(230, 230, 230, 255), thickness = 2;
        if (current) outline = IM_COL32(86, 156, 255, 255), thickness = 3;
        if (target) outline = IM_COL32(255, 255, 255, 255), thickness = 3;
        d->AddRect(a, b, outline, 6, 0, thickness);
        const std::string name = info ? info->name : std::string();
        const ImVec2 size = font->CalcTextSizeA(12, FLT_MAX, 0, name.c_str());
        // The label needs 8 for its box and 12 for margins, so a name 70 wide is drawn from a tile
        // width of 90; on narrower tiles it is left out.
        if (!name.empty() && size.x + 8 + 12 <= tile.width) {
          const ImVec2 box_min(tile.x + 6, b.y - 6 - size.y - 4);
          d->AddRectFilled(box_min, ImVec2(box_min.x + size.x + 8, b.y - 6), IM_COL32(0, 0, 0, current ? 200 : 150), 4);
          d->AddText(font, 12, ImVec2(box_min.x + 4, box_min.y + 2), IM_COL32(255, 255, 255, 255), name.c_str());
        }
        drawn.note_part(current ? "tray-tile-current" : target ? "tray-tile-target" : "tray-tile", name, a.x, a.y, b.x, b.y);
        if (pressed) {
          if (s.display != spot.id) clicks.switch_to = spot.id;
          s.tray_open = false;
        }
      }
    }
  }
  // The handle.
  if (s.tray_reveal > 0.01f || s.tray_drag) {
    const ImVec2 c(area.x + area.width / 2, bottom + 11);
    const ImVec2 a(c.x - 55, c.y - 8), b(c.x + 55, c.y + 8);
    bool over = false;
    if (s.tray_reveal >= 0.01f || s.tray_drag) {
      ImGui::SetCursorScreenPos(ImVec2(a.x - 8, a.y - 8));
      const bool pressed = ImGui::InvisibleButton("display-tray-handle", ImVec2(110 + 16, 16 + 16));
      over = ImGui::IsItemHovered();
      if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 2)) {
        // Holds the reveal at the drag's start and the distance since. Working from the start lets
        // the handle follow the mouse back after overshooting an end.
        if (!s.tray_drag) s.tray_drag = std::pair{s.tray_reveal, 0.f};
        s.tray_drag->second += ImGui::GetIO().MouseDelta.y;
        const float dragged = s.tray_drag->second;
        const float sign = dragged < 0 ? -1.f : 1.f;
        s.tray_reveal = std::clamp(s.tray_drag->first + sign * std::min(std::abs(dragged) / H, 1.f), 0.f, 1.f);
      } else if (s.tray_drag && !ImGui::IsItemActive()) {
        // A drag of a third of the way is enough to change the state: an open tray of height 300
        // dragged up by 120 stands at 0.6, below two thirds, and closes.
        s.tray_open = s.tray_open ? s.tray_reveal > 2.f / 3 : s.tray_reveal > 1.f / 3;
        s.tray_drag.reset();
      } else if (pressed && !s.tray_drag) {
        s.tray_open = !s.tray_open;
      }
    }
    const bool lit = over || s.tray_drag;
    if (lit) frame.command(varoplatform::window_command::SetCursorIcon{varoplatform::CursorIcon::ResizeVertical});
    d->AddRectFilled(a, b, IM_COL32(20, 22, 27, lit ? 245 : 200), 8);
    d->AddRectFilled(ImVec2(c.x - 22, c.y - 2), ImVec2(c.x + 22, c.y + 2),
                     lit ? IM_COL32(86, 156, 255, 255) : IM_COL32(190, 190, 190, 255), 2);
    drawn.note_part("tray-handle", "", a.x, a.y, b.x, b.y);
    // A press well below the handle, outside the title bar, closes an open tray.
    if (s.tray_open && !s.tray_drag && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
      const ImVec2 m = ImGui::GetIO().MousePos;
      const bool in_bar = s.title_rect && s.title_rect->contains(m.x, m.y);
      if (m.y > b.y + 8 && !in_bar) s.tray_open = false;
    }
  }
  return clicks;
}

}  // namespace varopane::client::display_tray
