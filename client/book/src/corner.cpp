// The put-away corner: its file and the choice of the monitor under a point.
#include "client/book/corner.h"

#include <cmath>
#include <compare>

namespace varopane::client::book {

// KeyOrder::AsHeld in to_json keeps this table's order, so the text has monitor, right, bottom.
VARO_JSON_RECORD(Corner,
                 field("monitor", &Corner::monitor),
                 field("right", &Corner::right),
                 field("bottom", &Corner::bottom))

namespace corner {

varo::Result<Corner> read_json(std::string_view text) {
  return varo::json::from_text<Corner>(text, varo::json::state_file_options());
}

std::string to_json(const Corner& corner) {
  return varo::json::to_text(corner, {varo::json::KeyOrder::AsHeld});
}

// Key and text both go through the JSON writer, so a quote or backslash comes out escaped. The
// result is a bare member, without braces or comma.
std::string write_text_field(std::string_view key, std::string_view text) {
  return varo::json::write(varo::json::Value(key)) + ":" + varo::json::write(varo::json::Value(text));
}

std::string write_bool_field(std::string_view key, bool value) {
  return varo::json::write(varo::json::Value(key)) + ":" + (value ? "true" : "false");
}

std::optional<std::size_t> display_at(double x, double y, std::span<const DisplayRect> displays) {
  if (displays.empty()) return std::nullopt;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const DisplayRect& d = displays[i];
    // Left and top edges belong to a display, right and bottom edges do not. With displays at 0 to
    // 1920 and 1920 to 3840, x = 1920 falls in the second.
    if (d.left <= x && x < d.left + d.width && d.top <= y && y < d.top + d.height) return i;
  }
  if (displays.size() == 1) return 0;
  std::size_t best = 0;
  double best_distance = 0;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const DisplayRect& d = displays[i];
    // The gap to the nearer side, or 0 between the sides: for left 0 and width 1920, x = 2000
    // gives max(-2000, 80) = 80. On equal distances the earlier display stays chosen.
    const double dx = std::fmax(std::fmax(d.left - x, x - (d.left + d.width)), 0.0);
    const double dy = std::fmax(std::fmax(d.top - y, y - (d.top + d.height)), 0.0);
    const double distance = std::sqrt(dx * dx + dy * dy);
    // The total order of doubles, so a NaN from a broken rectangle still gives one answer.
    if (i == 0 || std::strong_order(distance, best_distance) < 0) {
      best = i;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace corner

}  // namespace varopane::client::book
