// The host's privacy settings as the settings file and the control pipe carry them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace varopane::host::privacy {

struct Settings {
  bool cover_screens = false;
  bool lock_when_ended = false;
  uint32_t idle_minutes = 0;  // 0: idle sessions are kept
  friend bool operator==(const Settings&, const Settings&) = default;
};
VARO_JSON_DECLARE(Settings);

// The largest idle limit a change through the control pipe keeps: one day.
inline constexpr uint32_t kMaxIdleMinutes = 1440;

// settings.json as written: the three members in order, two-space indents, no line feed after
// the closing brace.
std::string settings_text(const Settings& settings);
// settings.json as read: members in any order, missing ones off, unknown ones skipped; a
// repeated member, a wrong type, a number outside 0..2^32-1 or trailing text is an error.
[[nodiscard]] varo::Result<Settings> read_settings(std::string_view text);

}  // namespace varopane::host::privacy
