/*
 * Keeps a list of drawn items in drawing order and answers lookups by label or kind from it. Page
 * items take their rectangle from the toolkit, chrome parts from the caller's corners.
 */
#include "client/window/common/page_record.h"

#include "imgui.h"

namespace varopane::client {

// Call it right after drawing the widget, before another item replaces the toolkit's last one. The
// reference returned is good only until the next item is added or the list is cleared.
DrawnItem& PageRecord::note(DrawnItem::Kind kind, std::string label, bool enabled, bool on) {
  ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  DrawnItem item;
  item.kind = kind;
  item.label = std::move(label);
  item.x = min.x, item.y = min.y, item.width = max.x - min.x, item.height = max.y - min.y;
  item.enabled = enabled;
  item.on = on;
  items_.push_back(std::move(item));
  return items_.back();
}

void PageRecord::note_part(std::string_view label, std::string_view text, float x0, float y0, float x1, float y1) {
  DrawnItem item;
  item.kind = DrawnItem::Kind::Part;
  item.label = std::string(label);
  item.text = std::string(text);
  item.x = x0, item.y = y0, item.width = x1 - x0, item.height = y1 - y0;
  items_.push_back(std::move(item));
}

DrawnItem& PageRecord::note_text(std::string text, uint32_t colour, DrawnItem::Kind kind) {
  DrawnItem& item = note(kind, std::move(text));
  item.colour = colour;
  return item;
}

// The pointer leads into items_, so a later note or clear() leaves it dangling.
const DrawnItem* PageRecord::find(std::string_view label) const {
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
