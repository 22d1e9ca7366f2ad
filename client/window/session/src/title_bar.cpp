// The session title bar: geometry, texts and drawing.
#include "client/window/session/title_bar.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "imgui.h"

namespace varopane::client::title_bar {
namespace {

namespace wc = varoplatform::window_command;


// Lays out and draws the session's title bar and turns clicks on it into window commands or
// session state. The picture and the bar first share out the window; the bar's controls are then
// placed from right to left, and the title gets what remains. Drawing recomputes that layout each
// frame, puts an invisible ImGui button over each control and paints the icon by hand. Sound and
// microphone clicks are also returned, for the caller to act on the devices.
ImVec2 min_of(const ViewRect& r) { return ImVec2(r.x, r.y); }
ImVec2 max_of(const ViewRect& r) { return ImVec2(r.x + r.width, r.y + r.height); }
ImVec2 centre_of(const ViewRect& r) { return ImVec2(r.x + r.width / 2, r.y + r.height / 2); }

// An invisible button over the rectangle; (clicked, hovered).
std::pair<bool, bool> hit(const char* id, const ViewRect& r) {
  ImGui::SetCursorScreenPos(min_of(r));
  // ImGui asserts on an invisible button of zero size, so an empty rectangle still gets 1 by 1.
  bool clicked = ImGui::InvisibleButton(id, ImVec2(std::max(r.width, 1.f), std::max(r.height, 1.f)));
  return {clicked, ImGui::IsItemHovered()};
}

void tooltip(bool hovered, const char* text) {
  // Passed through "%s" so that a percent sign in the text is not read as a format.
  if (hovered) ImGui::SetTooltip("%s", text);
}

constexpr ImU32 kIcon = IM_COL32(225, 225, 225, 255);
constexpr ImU32 kWhite = IM_COL32(255, 255, 255, 255);

// Draws the icon around the centre c in the given colour. The active flag changes the shape of the
// sound and microphone icons only: waves or a cross for sound, a stroke through the microphone
// when it is off.
void draw_quick_icon(ImDrawList* d, QuickButton b, ImVec2 c, ImU32 col, bool active) {
  switch (b) {
    case QuickButton::Displays:
      d->AddRect(ImVec2(c.x - 7, c.y - 6), ImVec2(c.x + 7, c.y + 3), col, 1.5f, 0, 1.5f);
      d->AddLine(ImVec2(c.x, c.y + 3), ImVec2(c.x, c.y + 6), col, 1.5f);
      d->AddLine(ImVec2(c.x - 4, c.y + 6.5f), ImVec2(c.x + 4, c.y + 6.5f), col, 1.5f);
      break;
    case QuickButton::Quality:
      for (int i = -1; i <= 1; ++i) {
        // Three slider lines at -4.5, 0 and 4.5, with knobs at -3.5, 0 and 3.5 so that they step
        // to the right.
        float y = c.y + float(i) * 4.5f;
        d->AddLine(ImVec2(c.x - 7, y), ImVec2(c.x + 7, y), col, 1.5f);
        d->AddCircleFilled(ImVec2(c.x + float(i) * 3.5f, y), 2.2f, col);
      }
      break;
    case QuickButton::Sound: {
      ImVec2 body[4] = {{c.x - 7, c.y - 2.5f}, {c.x - 4, c.y - 2.5f}, {c.x - 4, c.y + 2.5f}, {c.x - 7, c.y + 2.5f}};
      d->AddConvexPolyFilled(body, 4, col);
      ImVec2 cone[4] = {{c.x - 4, c.y - 2.5f}, {c.x, c.y - 6}, {c.x, c.y + 6}, {c.x - 4, c.y + 2.5f}};
      d->AddConvexPolyFilled(cone, 4, col);
      if (active) {
        // Angle 0 points right, so the arcs from -0.9 to 0.9 radians open away from the speaker.
        d->PathArcTo(ImVec2(c.x, c.y), 4, -0.9f, 0.9f);
        d->PathStroke(col, 0, 1.5f);
        d->PathArcTo(ImVec2(c.x, c.y), 7, -0.9f, 0.9f);
        d->PathStroke(col, 0, 1.5f);
      } else {
        d->AddLine(ImVec2(c.x + 3, c.y - 3), ImVec2(c.x + 8, c.y + 3), col, 1.5f);
        d->AddLine(ImVec2(c.x + 8, c.y - 3), ImVec2(c.x + 3, c.y + 3), col, 1.5f);
      }
      break;
    }
    case QuickButton::Microphone:
      d->AddRect(ImVec2(c.x - 2.5f, c.y - 7), ImVec2(c.x + 2.5f, c.y + 2), col, 2.5f, 0, 1.5f);
      // The y axis points down, so the angles from 0 to pi trace the lower half of the circle: the
      // microphone's cradle.
      d->PathArcTo(ImVec2(c.x, c.y - 1), 5, 0.0f, 3.14159f);
      d->PathStroke(col, 0, 1.5f);
      d->AddLine(ImVec2(c.x, c.y + 4), ImVec2(c.x, c.y + 7), col, 1.5f);
      if (!active) {
        // A wider stroke in the bar's colour goes first and cuts a gap around the slash, which
        // would otherwise merge with the microphone.
        d->AddLine(ImVec2(c.x - 6, c.y - 7), ImVec2(c.x + 6, c.y + 7),
                   IM_COL32(kBarRgb[0], kBarRgb[1], kBarRgb[2], 255), 3.5f);
        d->AddLine(ImVec2(c.x - 6, c.y - 7), ImVec2(c.x + 6, c.y + 7), col, 1.5f);
      }
      break;
  }
}

// The name becomes part of the ImGui id and of the recorded part, so two buttons must not share
// one.
const char* quick_name(QuickButton b) {
  switch (b) {
    case QuickButton::Displays: return "displays";
    case QuickButton::Quality: return "quality";
    case QuickButton::Sound: return "sound";
    case QuickButton::Microphone: return "microphone";
  }
  return "";
}

}  // namespace

// Finds the window edge under a point, or nothing in the middle and outside. Right and bottom
// limits are exclusive. Corners are tested before sides, because a corner point also matches two
// sides. In an 800x600 window, (3, 597) is both west and south, hence SouthWest.
std::optional<varoplatform::ResizeEdge> resize_edge(float width, float height, float x, float y) {
  using E = varoplatform::ResizeEdge;
  constexpr float m = 6;
  if (x < 0 || y < 0 || x >= width || y >= height) return std::nullopt;
  const bool west = x < m, east = x >= width - m, north = y < m, south = y >= height - m;
  if (north && west) return E::NorthWest;
  if (north && east) return E::NorthEast;
  if (south && west) return E::SouthWest;
  if (south && east) return E::SouthEast;
  if (west) return E::West;
  if (east) return E::East;
  if (north) return E::North;
  if (south) return E::South;
  return std::nullopt;
}

// Full screen gets the exit and put-away buttons, a window gets the three window buttons, and the
// other set stays unset. The drawing reads them without a test, so it must pass the same
// full_screen value.
Layout layout(const ViewRect& bar, bool full_screen, size_t quick_buttons) {
  Layout l;
  l.bar = bar;
  // Controls are 10 lower than the bar, within 24 to 30: a bar of 36 gives 26.
  const float hc = std::clamp(bar.height - 10, 24.f, 30.f);
  l.control_height = hc;
  const float right = bar.x + bar.width;
  const float middle = bar.y + bar.height / 2;
  float r = right;
  if (!full_screen) {
    l.close = ViewRect{right - 46, bar.y, 46, bar.height};
    l.maximise = ViewRect{right - 92, bar.y, 46, bar.height};
    l.minimise = ViewRect{right - 138, bar.y, 46, bar.height};
    // The three buttons take 138; the other 6 are a gap.
    r = right - 144;
  }
  // In a window 1000 wide, r is 856, so the menu button runs from 792 to 844 and leaves 12 free on
  // its right.
  l.menu = ViewRect{r - 12 - 52, middle - hc / 2, 52, hc};
  float leftmost = l.menu.x;
  if (quick_buttons > 0) {
    const float n = float(quick_buttons);
    // Three buttons with controls 30 high need 3 * 34 = 102, plus 8 on both sides. With the menu
    // at 792 the group starts at 674 and ends at 784, and the buttons start at 678, 712 and 746.
    const float group_left = l.menu.x - 8 - n * (hc + 4) - 8;
    l.group = ViewRect{group_left, middle - hc / 2, l.menu.x - 8 - group_left, hc};
    for (size_t i = 0; i < quick_buttons; ++i)
      l.quick.push_back(ViewRect{group_left + 4 + float(i) * (hc + 4), middle - hc / 2, hc + 4, hc});
    leftmost = group_left;
  }
  if (full_screen) {
    const float w = hc + 6;
    // With the group at 674 and controls 30 high, both buttons are 36 wide: exit runs from 630 to
    // 666 and put away from 590 to 626.
    const float exit_centre = leftmost - 26;
    l.exit_full_screen = ViewRect{exit_centre - w / 2, middle - hc / 2, w, hc};
    const float away_centre = l.exit_full_screen->x - 22;
    l.put_away = ViewRect{away_centre - w / 2, middle - hc / 2, w, hc};
    leftmost = l.put_away->x;
  }
  l.text_left = bar.x + 14;
  // On a narrow bar this can fall left of text_left; the drawing then leaves the title out.
  l.text_right = leftmost - 8;
  return l;
}

// Lists what the host offers, in the order shown from left to right. The layout gets only the
// count, so position i in this list belongs to rectangle i there.
std::vector<QuickButton> quick_buttons(const Session& s) {
  std::vector<QuickButton> out;
  if (s.displays && !s.displays->displays.empty()) out.push_back(QuickButton::Displays);
  if (s.offers("quality") || s.offers("frameRate")) out.push_back(QuickButton::Quality);
  if (s.offers("audio")) out.push_back(QuickButton::Sound);
  if (s.offers("mic")) out.push_back(QuickButton::Microphone);
  return out;
}

// A current notice takes the place of the title. The display's name is added only when there are
// two or more to tell apart. Before the welcome the host name is empty.
std::string title_text(const Session& s, bool notice_current) {
  if (notice_current && s.notice) return *s.notice;
  std::string host = s.welcome ? s.welcome->hostName : std::string();
  if (s.displays && s.displays->displays.size() >= 2 && s.display) {
    for (const auto& d : s.displays->displays)
      if (d.id == *s.display) return fmt::format("{} · {}", host, d.name);
  }
  return host;
}

// Returns the picture's area first and the bar's second. In a window the bar is on top and the
// picture takes the rest; in full screen the bar is a strip directly below the picture, and the
// two are centred together.
Areas frame_areas(float width, float height, bool full_screen, std::optional<double> aspect) {
  if (!full_screen) {
    return Areas{ViewRect{0, kWindowedHeight, width, std::max(height - kWindowedHeight, 0.f)},
                 ViewRect{0, 0, width, kWindowedHeight}};
  }
  const float usable = std::max(height - kFullScreenStrip, 0.f);
  float pw = width, ph = usable;
  if (aspect && *aspect > 0 && std::isfinite(*aspect)) {
    // With 1920 by 1000 usable, an aspect of 1.6 gives 1600x1000. An aspect of 2.4 would need
    // 2400, so the width stays 1920 and the height drops to 800.
    pw = std::min(width, float(double(usable) * *aspect));
    // Taken from the limited width, so the picture keeps its shape when the width is what limits
    // it.
    ph = float(double(pw) / *aspect);
  }
  const float top = (height - (ph + kFullScreenStrip)) / 2;
  // The strip is as wide as the picture, but at least 960 or the window's width if that is less,
  // so that its controls fit below a narrow picture.
  const float strip_width = std::max(pw, std::min(width, 960.f));
  return Areas{ViewRect{(width - pw) / 2, top, pw, ph},
               ViewRect{(width - strip_width) / 2, top + ph, strip_width, kFullScreenStrip}};
}

// Draws the bar and handles its input in one pass. State toggled by a click shows in the controls
// drawn earlier from the next frame on. Without a title rectangle nothing is drawn and no click is
// reported.
Clicks show(varoplatform::Frame& frame, Session& s, bool full_screen, bool maximised, bool notice_current,
            bool speaker_on, bool microphone_on, PageRecord& drawn) {
  Clicks clicks;
  if (!s.title_rect) return clicks;
  const ViewRect bar = *s.title_rect;
  const auto buttons = quick_buttons(s);
  const Layout l = layout(bar, full_screen, buttons.size());
  ImDrawList* d = ImGui::GetWindowDrawList();
  d->AddRectFilled(min_of(bar), max_of(bar), IM_COL32(kBarRgb[0], kBarRgb[1], kBarRgb[2], 255));
  // The line marks the side that faces the picture: the top of the strip in full screen, the
  // bottom of the bar in a window.
  const float line_y = full_screen ? bar.y + 0.5f : bar.y + bar.height - 1.5f;
  d->AddLine(ImVec2(bar.x, line_y), ImVec2(bar.x + bar.width, line_y), IM_COL32(38, 38, 38, 255), 1);
  drawn.note_part("title-bar", "", bar.x, bar.y, bar.x + bar.width, bar.y + bar.height);

  if (!full_screen) {
    // The caption: a drag moves the window, a double click maximises it.
    (void)hit("session-title-bar", bar);
    ImGui::SetItemAllowOverlap();  // the window buttons over it take their own clicks
    // A drag lasts many frames; move_started lets the command out once, until the caption is
    // released.
    if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left) && !s.move_started) {
      s.move_started = true;
      frame.command(wc::StartMove{});
    }
    if (!ImGui::IsItemActive()) s.move_started = false;
    if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left))
      frame.command(wc::Maximise{!maximised});
    struct WindowButton {
      const char* id;
      ViewRect rect;
      bool close;
    };
    for (const auto& b : {WindowButton{"session-minimise", *l.minimise, false},
                          WindowButton{"session-maximise", *l.maximise, false},
                          WindowButton{"session-close", *l.close, true}}) {
      auto [pressed, over] = hit(b.id, b.rect);
      // The hover fill is drawn before the icon so that it does not cover it.
      if (over)
        d->AddRectFilled(min_of(b.rect), max_of(b.rect), b.close ? IM_COL32(196, 43, 28, 255) : IM_COL32(52, 52, 52, 255));
      const ImU32 col = over ? kWhite : kIcon;
      const float x = b.rect.x + b.rect.width / 2, y = (bar.y + bar.y + bar.height) / 2 - 1;
      const std::string_view id = b.id;
      if (id == "session-minimise") {
        d->AddLine(ImVec2(x - 5, y + 0.5f), ImVec2(x + 5, y + 0.5f), col, 1);
        if (pressed) frame.command(wc::Minimise{true});
      } else if (id == "session-maximise") {
        if (!maximised) {
          d->AddRect(ImVec2(x - 5, y - 5), ImVec2(x + 5, y + 5), col, 1, 0, 1);
        } else {
          // The maximised icon is a square with the top and right edges of a second one showing
          // behind it.
          d->AddRect(ImVec2(x - 5, y - 3), ImVec2(x + 3, y + 5), col, 1, 0, 1);
          d->AddLine(ImVec2(x - 3, y - 5), ImVec2(x + 5, y - 5), col, 1);
          d->AddLine(ImVec2(x + 5, y - 5), ImVec2(x + 5, y + 3), col, 1);
        }
        if (pressed) frame.command(wc::Maximise{!maximised});
      } else {
        d->AddLine(ImVec2(x - 5, y - 5), ImVec2(x + 5, y + 5), col, 1);
        d->AddLine(ImVec2(x + 5, y - 5), ImVec2(x - 5, y + 5), col, 1);
        // This cross asks for the window to be put away, with the same flag as the full screen
        // button; it does not disconnect.
        if (pressed) s.put_away_requested = true;
      }
      drawn.note_part(b.id, "", b.rect.x, b.rect.y, b.rect.x + b.rect.width, b.rect.y + b.rect.height);
    }
  }

  // The menu button.
  {
    auto [pressed, over] = hit("session-menu-button", l.menu);
    const float radius = std::min(l.control_height / 2, 255.f);
    // An open menu outranks the hover, so the button looks pressed while the menu is shown.
    d->AddRectFilled(min_of(l.menu), max_of(l.menu),
                     s.menu_open ? IM_COL32(70, 70, 70, 255) : over ? IM_COL32(56, 56, 56, 255) : IM_COL32(44, 44, 44, 255),
                     radius);
    const ImVec2 c = centre_of(l.menu);
    const ImU32 col = IM_COL32(230, 230, 230, 255);
    for (float dx : {-10.5f, -5.f, 0.5f}) d->AddCircleFilled(ImVec2(c.x + dx, c.y), 1.8f, col);
    ImVec2 chevron[3] = {{c.x + 6.8f, c.y - 1.8f}, {c.x + 9.8f, c.y + 1.7f}, {c.x + 12.8f, c.y - 1.8f}};
    d->AddPolyline(chevron, 3, col, ImDrawFlags_None, 1.6f);
    tooltip(over, "More");
    if (pressed) s.menu_open = !s.menu_open;
    drawn.note_part("session-menu-button", "", l.menu.x, l.menu.y, l.menu.x + l.menu.width, l.menu.y + l.menu.height);
  }

  // The quick buttons.
  if (l.group) {
    d->AddRectFilled(min_of(*l.group), max_of(*l.group), IM_COL32(44, 44, 44, 255), l.control_height / 2);
    for (size_t i = 0; i < buttons.size(); ++i) {
      const QuickButton b = buttons[i];
      const ViewRect& r = l.quick[i];
      auto [pressed, over] = hit(fmt::format("session-quick-{}", quick_name(b)).c_str(), r);
      // Sound and microphone show the state passed in by the caller, not s.sound, so a click does
      // not light them by itself.
      const bool active = b == QuickButton::Displays ? s.tray_open
                          : b == QuickButton::Quality ? s.quality_open
                          : b == QuickButton::Sound   ? speaker_on
                                                      : microphone_on;
      const float radius = l.control_height / 2;
      if (active) {
        // The microphone is red while on, to stand out from the blue of the others.
        d->AddRectFilled(min_of(r), max_of(r),
                         b == QuickButton::Microphone ? IM_COL32(214, 54, 54, 255) : IM_COL32(38, 110, 230, 255), radius);
      } else if (over) {
        d->AddRectFilled(min_of(r), max_of(r), IM_COL32(64, 64, 64, 255), radius);
      }
      draw_quick_icon(d, b, centre_of(r), active ? kWhite : kIcon, active);
      tooltip(over, b == QuickButton::Displays  ? "Displays (Ctrl+Alt+D, or hold Ctrl+Alt)"
                    : b == QuickButton::Quality ? "Picture quality"
                    : b == QuickButton::Sound   ? "Sound"
                                                : "Microphone");
      drawn.note_part(fmt::format("quick-{}", quick_name(b)), active ? "on" : "off", r.x, r.y, r.x + r.width, r.y + r.height);
      if (!pressed) continue;
      switch (b) {
        case QuickButton::Displays: s.tray_open = !s.tray_open; break;
        case QuickButton::Quality: s.quality_open = !s.quality_open; break;
        case QuickButton::Sound:
          // The sound choice is kept in the session as well as reported; the microphone click is
          // only reported and leaves the session unchanged.
          s.sound = !s.sound;
          clicks.sound = true;
          break;
        case QuickButton::Microphone: clicks.microphone = true; break;
      }
    }
  }

  // Full screen: leave it, or put the window away.
  if (full_screen) {
    const ImU32 col = kIcon;
    {
      const ViewRect& r = *l.exit_full_screen;
      auto [pressed, over] = hit("session-exit-full-screen", r);
      if (over) d->AddRectFilled(min_of(r), max_of(r), IM_COL32(56, 56, 56, 255), 6);
      const ImVec2 c = centre_of(r);
      // The signs mirror one elbow into four quarters. Each bends 2 from the centre and has arms
      // reaching out to 6, so the corners point inwards.
      for (float sx : {-1.f, 1.f})
        for (float sy : {-1.f, 1.f}) {
          ImVec2 corner[3] = {{c.x + sx * 2, c.y + sy * 6}, {c.x + sx * 2, c.y + sy * 2}, {c.x + sx * 6, c.y + sy * 2}};
          d->AddPolyline(corner, 3, col, ImDrawFlags_None, 1.6f);
        }
      tooltip(over, "Exit full screen (Ctrl+Alt+F)");
      if (pressed) frame.command(wc::Fullscreen{false});
      drawn.note_part("session-exit-full-screen", "", r.x, r.y, r.x + r.width, r.y + r.height);
    }
    {
      const ViewRect& r = *l.put_away;
      auto [pressed, over] = hit("session-put-away", r);
      if (over) d->AddRectFilled(min_of(r), max_of(r), IM_COL32(56, 56, 56, 255), 6);
      const ImVec2 c = centre_of(r);
      d->AddRect(ImVec2(c.x - 9, c.y - 6.5f), ImVec2(c.x + 9, c.y + 6.5f), col, 2, 0, 1.5f);
      // A small filled box in the lower right of the frame pictures the window put away in the
      // corner.
      d->AddRectFilled(ImVec2(c.x + 2, c.y + 1), ImVec2(c.x + 7, c.y + 4.5f), col, 1);
      tooltip(over, "Put away in the corner (Ctrl+Alt+W)");
      if (pressed) s.put_away_requested = true;
      drawn.note_part("session-put-away", "", r.x, r.y, r.x + r.width, r.y + r.height);
    }
  }

  // The title, clipped before the leftmost control.
  const std::string text = title_text(s, notice_current);
  if (!text.empty() && l.text_right > l.text_left) {
    ImFont* font = ImGui::GetFont();
    const ImVec2 size = font->CalcTextSizeA(14, FLT_MAX, 0, text.c_str());
    const ImVec2 at(l.text_left, bar.y + (bar.height - size.y) / 2);
    // The font clips at this rectangle, so a long title is cut off at the controls and does not
    // run under them.
    const ImVec4 clip(l.text_left, bar.y, l.text_right, bar.y + bar.height);
    d->AddText(font, 14, at, IM_COL32(205, 205, 205, 255), text.c_str(), nullptr, 0, &clip);
    // The record gets the whole text, but its right edge stops where the clipping does.
    drawn.note_part("title", text, at.x, at.y, std::min(at.x + size.x, l.text_right), at.y + size.y);
  }
  return clicks;
}

}  // namespace varopane::client::title_bar
