// What the window drew in the last frame: each line of text and each control of its pages with
// its place, its state and its colour, and the labelled parts of the session's own chrome (title
// bar, tray, menu rows) with their words. Scripted runs and tests find a button by its label and
// read what a page or the bar says without looking at pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varopane::client {

struct DrawnItem {
  // Part: a part of the session's chrome, named by its label ("title", "tray-tile", ...), its
  // words in `text`.
  enum class Kind : uint8_t { Heading, Text, Button, Link, Field, Checkbox, Radio, Selectable, Slider, Combo, Spinner, Part };
  Kind kind = Kind::Text;
  std::string label;
  std::string text;  // a part's words, when any
  float x = 0, y = 0, width = 0, height = 0;  // points in the window
  bool enabled = true;
  bool on = false;         // checked, selected or chosen
  uint32_t colour = 0;     // 0xRRGGBB for coloured text; 0 for the style's own
  std::optional<std::string> tooltip;  // what hovering the control shows
  std::pair<float, float> centre() const { return {x + width / 2, y + height / 2}; }
  float right() const { return x + width; }
  float bottom() const { return y + height; }
};

class PageRecord {
 public:
  void clear() { items_.clear(); }
  // Records the toolkit's last item (its rectangle) under the label.
  DrawnItem& note(DrawnItem::Kind kind, std::string label, bool enabled = true, bool on = false);
  // A part of the chrome drawn from (x0, y0) to (x1, y1), with its words.
  void note_part(std::string_view label, std::string_view text, float x0, float y0, float x1, float y1);
  // A line of text in a colour of its own (0xRRGGBB), or the style's when 0.
  DrawnItem& note_text(std::string text, uint32_t colour = 0, DrawnItem::Kind kind = DrawnItem::Kind::Text);

  const std::vector<DrawnItem>& items() const { return items_; }
  // The first item with exactly that label; none when nothing was drawn with it.
  const DrawnItem* find(std::string_view label) const;
  bool has(std::string_view label) const { return find(label) != nullptr; }
  // The labels of the items of a kind, in the order they were drawn.
  std::vector<std::string> labels(DrawnItem::Kind kind) const;
  // Every label, in the order drawn.
  std::vector<std::string> labels() const;

 private:
  std::vector<DrawnItem> items_;
};

}  // namespace varopane::client
