// Stepping between the host's displays in the order they stand on the host's desktop.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/records.h"

namespace varopane::client::book::switcher {

// The displays' ids ordered by left edge, then top edge, then id (a stable sort in the total
// order of doubles, so NaN and -0 have a fixed place too).
std::vector<std::uint32_t> sort_displays(std::span<const varoproto::DisplayInfo> displays);

// The id `step` places after `current` in that order (negative steps go back), wrapping at
// either end; an unknown current id counts as the first. None with fewer than two displays.
std::optional<std::uint32_t> next_display(std::span<const varoproto::DisplayInfo> displays, std::uint32_t current,
                                          std::int64_t step);

}  // namespace varopane::client::book::switcher
