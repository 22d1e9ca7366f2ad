// The display switcher's order and steps.
#include "client/book/switcher.h"

#include <algorithm>
#include <compare>

namespace varopane::client::book::switcher {

// Sorts pointers, so only the ids get copied out. Smaller x comes first, y breaks ties and id
// settles displays at the same spot, so the order doesn't hang on how the host listed them.
std::vector<std::uint32_t> sort_displays(std::span<const varoproto::DisplayInfo> displays) {
  std::vector<const varoproto::DisplayInfo*> order;
  order.reserve(displays.size());
  for (const auto& d : displays) order.push_back(&d);
  std::stable_sort(order.begin(), order.end(), [](const varoproto::DisplayInfo* a, const varoproto::DisplayInfo* b) {
    if (auto c = std::strong_order(a->x, b->x); c != 0) return c < 0;
    if (auto c = std::strong_order(a->y, b->y); c != 0) return c < 0;
    return a->id < b->id;
  });
  std::vector<std::uint32_t> ids;
  ids.reserve(order.size());
  for (const auto* d : order) ids.push_back(d->id);
  return ids;
}

std::optional<std::uint32_t> next_display(std::span<const varoproto::DisplayInfo> displays, std::uint32_t current,
                                          std::int64_t step) {
  const std::vector<std::uint32_t> ids = sort_displays(displays);
  // With fewer than two displays there is nothing to switch to, and an empty list would make the
  // remainder below divide by zero.
  if (ids.size() < 2) return std::nullopt;
  const auto count = static_cast<std::int64_t>(ids.size());
  const auto it = std::find(ids.begin(), ids.end(), current);
  // A current id that is not in the list counts as position 0, so a step of 1 then gives the
  // second display.
  const std::int64_t position = it == ids.end() ? 0 : it - ids.begin();
  // Reduce the step first so that no step, however large, overflows the sum.
  std::int64_t next = (position + step % count) % count;
  // The remainder keeps the sign of a backward step: position 0, step -1 and three displays give
  // -1, which becomes 2, the last one.
  if (next < 0) next += count;
  return ids[static_cast<std::size_t>(next)];
}

}  // namespace varopane::client::book::switcher
