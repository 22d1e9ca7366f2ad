// What the window's pages draw alike: texts in the pages' colours, buttons and
// links that are recorded as drawn, the spinner, the pop-up separator and hover texts.
#pragma once

#include <cmath>
#include <string>

#include "client/book/texts.h"
#include "client/window/common/page_record.h"
#include "imgui.h"

namespace varopane::client::widgets {

inline constexpr uint32_t kWarning = 0xE6AA5A;  // rgb(230, 170, 90)
inline constexpr uint32_t kGood = 0x6EC878;     // rgb(110, 200, 120)
inline constexpr uint32_t kDim = 0xA0A0A0;      // rgb(160, 160, 160)

inline ImVec4 colour(uint32_t rgb) {
  return ImVec4(float((rgb >> 16) & 0xFF) / 255.f, float((rgb >> 8) & 0xFF) / 255.f, float(rgb & 0xFF) / 255.f, 1);
}
inline ImU32 colour32(uint32_t rgb) { return ImGui::ColorConvertFloat4ToU32(colour(rgb)); }

// What the toolkit is handed of a text: the text, or its start when it is too long to draw (one
// text of 16,384 characters overflows a draw list's 16-bit indices, and the toolkit aborts).
inline const std::string& fit(const std::string& s, std::string& scratch) {
  if (s.size() <= varopane::client::book::texts::kMostDrawnChars) return s;
  scratch = varopane::client::book::texts::drawable(s);
  return scratch;
}

// One line (or wrapped paragraph) of text; colour 0 is the style's text colour.
inline void text(PageRecord& record, const std::string& whole, uint32_t rgb = 0, bool wrap = false,
                 DrawnItem::Kind kind = DrawnItem::Kind::Text) {
  std::string scratch;
  const std::string& s = fit(whole, scratch);
  if (rgb) ImGui::PushStyleColor(ImGuiCol_Text, colour(rgb));
  if (wrap) {
    ImGui::PushTextWrapPos(0);
    ImGui::TextUnformatted(s.c_str());
    ImGui::PopTextWrapPos();
  } else {
    ImGui::TextUnformatted(s.c_str());
  }
  if (rgb) ImGui::PopStyleColor();
  record.note_text(s, rgb, kind);
}

// The style's dimmed text.
inline void weak(PageRecord& record, const std::string& whole, bool wrap = true) {
  std::string scratch;
  const std::string& s = fit(whole, scratch);
  ImVec4 c = ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled);
  ImGui::PushStyleColor(ImGuiCol_Text, c);
  if (wrap) ImGui::PushTextWrapPos(0);
  ImGui::TextUnformatted(s.c_str());
  if (wrap) ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  record.note_text(s, 0).colour = 0;
}

inline void heading(PageRecord& record, void* font, const std::string& whole) {
  std::string scratch;
  const std::string& s = fit(whole, scratch);
  if (font) ImGui::PushFont(static_cast<ImFont*>(font));
  ImGui::TextUnformatted(s.c_str());
  if (font) ImGui::PopFont();
  record.note(DrawnItem::Kind::Heading, s);
}

// A button; a disabled one is drawn faded and never answers. Labels may carry "##id".
inline bool button(PageRecord& record, const std::string& whole, ImVec2 size = ImVec2(0, 0), bool enabled = true) {
  std::string scratch;
  const std::string& label = fit(whole, scratch);
  ImGui::BeginDisabled(!enabled);
  bool clicked = ImGui::Button(label.c_str(), size);
  ImGui::EndDisabled();
  auto shown = label.substr(0, label.find("##"));
  record.note(DrawnItem::Kind::Button, shown, enabled);
  return clicked && enabled;
}

// Text that reads as a link and answers a click.
inline bool link(PageRecord& record, const std::string& whole) {
  std::string scratch;
  const std::string& label = fit(whole, scratch);
  ImGui::PushStyleColor(ImGuiCol_Text, colour(0x5A9BEF));
  ImGui::TextUnformatted(label.c_str());
  ImGui::PopStyleColor();
  bool hovered = ImGui::IsItemHovered();
  if (hovered) {
    ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    ImGui::GetWindowDrawList()->AddLine(ImVec2(a.x, b.y), b, colour32(0x5A9BEF));
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  record.note(DrawnItem::Kind::Link, label);
  return hovered && ImGui::IsMouseReleased(ImGuiMouseButton_Left);
}

// The hover text of the item just drawn (and recorded).
inline void hover_text(PageRecord& record, const std::string& whole) {
  std::string scratch;
  const std::string& s = fit(whole, scratch);
  if (!record.items().empty()) const_cast<DrawnItem&>(record.items().back()).tooltip = s;
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", s.c_str());
}

// A turning arc, as tall as a line of text.
inline void spinner(PageRecord& record) {
  const float size = ImGui::GetTextLineHeight();
  ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(size, size));
  const float r = size * 0.4f;
  ImVec2 c(at.x + size / 2, at.y + size / 2);
  const float start = float(ImGui::GetTime() * 6.0);
  ImDrawList* d = ImGui::GetWindowDrawList();
  d->PathArcTo(c, r, start, start + 4.4f, 20);
  d->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), false, 2.0f);
  record.note(DrawnItem::Kind::Spinner, "");
}

// The pop-ups' separator: 9 points high, a line of rgb(64, 64, 64) across its middle stopping 8
// points short of each side.
inline void separator() {
  ImVec2 at = ImGui::GetCursorScreenPos();
  float width = ImGui::GetContentRegionAvail().x;
  ImGui::Dummy(ImVec2(width, 9));
  ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x + 8, at.y + 4.5f), ImVec2(at.x + width - 8, at.y + 4.5f),
                                      IM_COL32(64, 64, 64, 255), 1);
}

inline void space(float points) { ImGui::Dummy(ImVec2(0, points)); }

// In a row that wraps: the next item, `width` points wide, goes beside the last one when it
// fits within the window's content, else on a line of its own.
inline void beside_if_fits(float width) {
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  const float next = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x;
  if (next + width <= right) ImGui::SameLine();
}
inline float button_width(const std::string& label, float least = 0) {
  return std::max(least, ImGui::CalcTextSize(label.c_str(), nullptr, true).x + ImGui::GetStyle().FramePadding.x * 2);
}
inline float text_width(const std::string& text) { return ImGui::CalcTextSize(text.c_str()).x; }

}  // namespace varopane::client::widgets
