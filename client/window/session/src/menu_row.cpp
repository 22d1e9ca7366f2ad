// The session menu's row widget.
#include "client/window/session/menu_row.h"

#include <string>

#include "imgui.h"

namespace varopane::client::menu_row {

// Draws one menu row by hand over an invisible ImGui button and notes what it drew in the page
// record. The button supplies the click and the hover. The draw list then paints highlight, tick,
// label and shortcut in that order, so the text lies on top of the highlight.
std::array<std::array<float, 2>, 3> check_mark(float left, float middle) {
  const float x = left + 14, y = middle;
  return {{{x - 4.5f, y}, {x - 1.5f, y + 3.5f}, {x + 4.5f, y - 4.0f}}};
}

bool draw(PageRecord& drawn, bool checked, std::string_view label, std::string_view shortcut) {
  const std::string id(label);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Kept at 1 or more because ImGui asserts on an invisible button of zero width.
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const bool clicked = ImGui::InvisibleButton(("##row-" + id).c_str(), ImVec2(width, kHeight));
  const bool hovered = ImGui::IsItemHovered();
  drawn.note(DrawnItem::Kind::Selectable, id, true, checked);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 end(at.x + width, at.y + kHeight);
  const float middle = at.y + kHeight / 2;
  if (hovered) draw->AddRectFilled(at, end, IM_COL32(38, 110, 230, 255), 5);
  const ImU32 text = hovered ? IM_COL32(255, 255, 255, 255) : IM_COL32(230, 230, 230, 255);
  if (checked) {
    auto p = check_mark(at.x, middle);
    ImVec2 points[3] = {{p[0][0], p[0][1]}, {p[1][0], p[1][1]}, {p[2][0], p[2][1]}};
    draw->AddPolyline(points, 3, text, ImDrawFlags_None, 1.8f);
    // The three points give the tick's bounding box. With the row at x 0 and its middle at 10 they
    // are (9.5, 10), (12.5, 13.5) and (18.5, 6), so the box runs from (9.5, 6) to (18.5, 13.5).
    drawn.note_part("menu-row-check", id, p[0][0], p[2][1], p[2][0], p[1][1]);
  }
  ImFont* font = ImGui::GetFont();
  const std::string label_text(label);
  const ImVec2 label_size = font->CalcTextSizeA(14, FLT_MAX, 0, label_text.c_str());
  draw->AddText(font, 14, ImVec2(at.x + 28, middle - label_size.y / 2), text, label_text.c_str());
  if (!shortcut.empty()) {
    const std::string keys(shortcut);
    const ImVec2 size = font->CalcTextSizeA(13, FLT_MAX, 0, keys.c_str());
    // Aligned to the right: the measured width is taken off so that the text ends 10 short of the
    // row's edge.
    draw->AddText(font, 13, ImVec2(end.x - 10 - size.x, middle - size.y / 2),
                  hovered ? IM_COL32(225, 225, 225, 255) : IM_COL32(140, 140, 140, 255), keys.c_str());
    drawn.note_part("menu-row-shortcut", keys, end.x - 10 - size.x, middle - size.y / 2, end.x - 10, middle + size.y / 2);
  }
  return clicked;
}

}  // namespace varopane::client::menu_row
