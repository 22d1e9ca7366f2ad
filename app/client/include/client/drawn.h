// What the window's own widgets drew in a frame, as labelled items (texts and rectangles), kept
// only while a test asks for it: a test reads what was drawn where without reading pixels.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varopane::client::drawn {

struct Item {
  std::string label;  // which part of the window ("title", "menu-button", "tray-tile", ...)
  std::string text;   // the words shown, when any
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Starts keeping items (and forgets earlier ones), or stops.
void keep(bool on);
// Forgets the items kept so far; called at the start of each frame by the App.
void clear();
void note(std::string_view label, std::string_view text, float x0, float y0, float x1, float y1);
const std::vector<Item>& items();
// The first item with the label, if any.
std::optional<Item> find(std::string_view label);

}  // namespace varopane::client::drawn
