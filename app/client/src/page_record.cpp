/*
 * Keeps a list of the widgets drawn with ImGui, each with its label, state and rectangle, in the
 * order they were noted, so that they can be looked up by label or listed by kind.
 */
#include "client/page_record.h"

#include "imgui.h"

namespace varopane::client {

DrawnItem& PageRecord::note(DrawnItem::Kind kind, std::string label, bool enabled, bool on) {
  // ImGui reports the rectangle of the last item submitted, so this must be called straight after
  // the widget it describes.
  ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  items_.push_back(DrawnItem{kind, std::move(label), min.x, min.y, max.x - min.x, max.y - min.y, enabled, on, 0, {}});
  return items_.back();
}

DrawnItem& PageRecord::note_text(std::string text, uint32_t colour, DrawnItem::Kind kind) {
  DrawnItem& item = note(kind, std::move(text));
  item.colour = colour;
  return item;
}

const DrawnItem* PageRecord::find(std::string_view label) const {
  // With repeated labels, the earliest noted item wins.
  for (const auto& item : items_)
    if (item.label == label) return &item;
  return nullptr;
}

std::vector<std::string> PageRecord::labels(DrawnItem::Kind kind) const {
  std::vector<std::string> out;
  for (const auto& item : items_)
    if (item.kind == kind) out.push_back(item.label);
  return out;
}

std::vector<std::string> PageRecord::labels() const {
  std::vector<std::string> out;
  for (const auto& item : items_) out.push_back(item.label);
  return out;
}

}  // namespace varopane::client
