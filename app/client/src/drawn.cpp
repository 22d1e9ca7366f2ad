// The frame record: one list on the window's thread, filled only while kept.
#include "client/drawn.h"

namespace varopane::client::drawn {
namespace {

bool keeping = false;
std::vector<Item> kept;

}  // namespace

void keep(bool on) {
  keeping = on;
  kept.clear();
}

void clear() { kept.clear(); }

void note(std::string_view label, std::string_view text, float x0, float y0, float x1, float y1) {
  if (keeping) kept.push_back(Item{std::string(label), std::string(text), x0, y0, x1, y1});
}

const std::vector<Item>& items() { return kept; }

std::optional<Item> find(std::string_view label) {
  for (const auto& item : kept)
    if (item.label == label) return item;
  return std::nullopt;
}

}  // namespace varopane::client::drawn
