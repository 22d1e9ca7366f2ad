// The `tray` command's options: where the window options begin, which mode the process runs in,
// and the checks on the pipe name, the host's process id and the privacy values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varopane::tray {

// Exactly one privacy field changed by a one-shot tray.
struct PrivacyChange {
  enum class Field : std::uint8_t { CoverScreens, LockWhenEnded, IdleMinutes };
  Field field = Field::CoverScreens;
  bool on = false;               // CoverScreens, LockWhenEnded
  std::uint32_t minutes = 0;     // IdleMinutes
  friend bool operator==(const PrivacyChange&, const PrivacyChange&) = default;
};

struct TrayMode {
  enum class Kind : std::uint8_t { Normal, Pairing, Forget, Privacy };
  Kind kind = Kind::Normal;
  std::string device_id;  // Forget
  PrivacyChange change;   // Privacy
  friend bool operator==(const TrayMode&, const TrayMode&) = default;
};

// The tray's own options, and the window options after the first "--" (passed on unchanged to
// every client window the tray starts).
struct TrayArgs {
  std::vector<std::string> own;
  std::vector<std::string> window;
  std::vector<std::string> all;  // as given, for starting the same tray again
};
TrayArgs split_args(std::span<const std::string> args);

// The word after the first occurrence of `name`; none when absent or last.
std::optional<std::string> option_value(const std::vector<std::string>& words, std::string_view name);
// True when one of the options is exactly "--pairing", wherever it stands.
bool wants_pairing(const std::vector<std::string>& own);
// A decimal unsigned 32-bit number with an optional leading "+".
std::optional<std::uint32_t> parse_pid(std::string_view text);
// The same rule, with the reader's complaint when the text is no such number.
varo::Result<std::uint32_t> parse_u32(std::string_view text);
// "on" or "off", exactly; none when the option is absent or last.
varo::Result<std::optional<bool>> parse_on_off(const std::vector<std::string>& own, std::string_view name);
// A name a host gives its tray: "VaroPaneHost" then ASCII letters, digits and "-" only.
varo::Status check_pipe_name(std::string_view name);
// The mode, by precedence: --forget, then the first of --cover-screens, --lock-when-ended and
// --idle-minutes, then --pairing, else Normal.
varo::Result<TrayMode> decide_mode(const std::vector<std::string>& own);

}  // namespace varopane::tray
