// The "this PC" page's rules: which of the set-up box, a one-line reminder or nothing shows
// under its heading, and the texts of its rows.
#pragma once

#include <optional>
#include <string>

#include "platform/system/hosting.h"

namespace varopane::client {

// What the App keeps for the page between frames; not saved.
struct ThisPcMemory {
  std::optional<std::string> remove_pending;  // the device whose "Remove" was pressed once
  bool setup_put_aside = false;               // "Not now" was chosen
};

namespace this_pc {

enum class SetupShows : uint8_t { Box, Reminder, Nothing };
SetupShows setup_shows(const varoplatform::HostingState& state, bool put_aside);

// "Never" for 0, else "After {} minutes".
std::string idle_label(uint32_t minutes);
inline constexpr uint32_t kIdleChoices[] = {0, 5, 10, 15, 30, 60};

}  // namespace this_pc
}  // namespace varopane::client
