// Where the client window is put away: which monitor and which of its corners, kept across runs
// in put-away.json, and which monitor a point of the desktop belongs to.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"

namespace varopane::client::book {

struct Corner {
  std::string monitor;  // the monitor's device name as the system gives it
  bool right = false;   // the window's centre lay right of the work area's centre
  bool bottom = false;  // ... below it
  friend bool operator==(const Corner&, const Corner&) = default;
};
VARO_JSON_DECLARE(Corner);

namespace corner {

// A monitor's whole area in desktop pixels.
struct DisplayRect {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
};

// The corner in a put-away.json text: an object with the three members (others skipped) or an
// array of exactly the three values; the reader's error otherwise.
varo::Result<Corner> read_json(std::string_view text);
// The put-away.json text: one compact object, members in the order monitor, right, bottom,
// no line feed at the end.
std::string to_json(const Corner& corner);
// One member of that object, as "key":value.
std::string write_text_field(std::string_view key, std::string_view text);
std::string write_bool_field(std::string_view key, bool value);

// The index of the display that (x, y) belongs to: the first that holds it (right and bottom
// edges belong to the neighbour), else the only one, else the nearest (the earlier on a tie).
// None only for an empty list.
std::optional<std::size_t> display_at(double x, double y, std::span<const DisplayRect> displays);

}  // namespace corner

}  // namespace varopane::client::book
