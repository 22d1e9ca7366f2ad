// One entry of the session menu: a full-width row 28 points high with a hover highlight, an
// optional check mark, the label on the left and an optional shortcut text on the right.
#pragma once

#include <array>
#include <string_view>

#include "client/window/common/page_record.h"

namespace varopane::client::menu_row {

inline constexpr float kHeight = 28;

// The check mark's three points for a row whose left edge is `left` and middle is `middle`.
std::array<std::array<float, 2>, 3> check_mark(float left, float middle);

// Draws the row at the layout's cursor, taking the whole available width; true when it was
// clicked in this frame (a primary click, or the keyboard's activation). The record gets the row
// (a selectable, on when checked) and its check mark and shortcut as parts.
bool draw(PageRecord& drawn, bool checked, std::string_view label, std::string_view shortcut);

}  // namespace varopane::client::menu_row
