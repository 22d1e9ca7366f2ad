// The display configuration: which path of the configuration shows a display (by its device
// name), the display's advanced-colour (HDR) state and SDR white level, switching HDR, setting a
// display's mode, and the graphics adapters. On X11 there is no HDR and no SDR white level: those
// reads give nothing and switching is refused; modes go through RandR.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/core/graphics.h"

namespace varoplatform {

// The active path that shows a device: its source and its target (the monitor connection).
struct DisplayTarget {
  Luid source_adapter;
  uint32_t source_id = 0;
  Luid target_adapter;
  uint32_t target_id = 0;
  friend bool operator==(const DisplayTarget&, const DisplayTarget&) = default;
};

// The advanced-colour flags of a target.
namespace colour_flags {
inline constexpr uint32_t supported = 1;
inline constexpr uint32_t enabled = 2;
inline constexpr uint32_t wide_enforced = 4;  // not used
inline constexpr uint32_t force_disabled = 8;
}  // namespace colour_flags

enum class HdrState { on, off_possible, none };
// "HDR on" is the enabled bit alone; "off but possible" needs supported and not force-disabled;
// no flags (no target, a failed request) is no HDR.
HdrState hdr_state(std::optional<uint32_t> flags);
// An SDR white level (thousandths of 80 nits) in nits.
double sdr_white_nits(uint32_t level);

struct AdapterInfo {
  std::string description;
  Luid luid;
};

// The refusals, with the system's result code: "{system} did not switch HDR {on|off} on {device}
// ({code})" and "{system} did not take {w}x{h} at {hz} Hz on {device} ({code})".
varo::Error hdr_refusal(const std::string& system, bool on, const std::string& device, int32_t code);
varo::Error mode_refusal(const std::string& system, uint32_t width, uint32_t height, uint32_t hz,
                         const std::string& device, int32_t code);

// Result codes the refusals carry.
inline constexpr int32_t kNotSupported = 50;  // the request is not supported here
inline constexpr int32_t kBadMode = -2;       // the display cannot show that mode

class DisplayConfig {
 public:
  virtual ~DisplayConfig() = default;
  // The first active path whose source shows `device` (compared byte for byte); none on any
  // failure.
  virtual std::optional<DisplayTarget> find_target(const std::string& device) = 0;
  // The target's advanced-colour flags; none when they cannot be read.
  virtual std::optional<uint32_t> advanced_colour(const DisplayTarget& target) = 0;
  // The target's SDR white level in thousandths of 80 nits; none when it cannot be read.
  virtual std::optional<uint32_t> sdr_white_level(const DisplayTarget& target) = 0;
  // "no display {device}" when no path shows it; otherwise the system's answer. Returns at
  // once, without waiting for the display to show its new state.
  [[nodiscard]] virtual varo::Status set_hdr(const std::string& device, bool on) = 0;
  [[nodiscard]] virtual varo::Status set_mode(const std::string& device, uint32_t width, uint32_t height,
                                              uint32_t hz) = 0;
  [[nodiscard]] virtual varo::Result<std::vector<AdapterInfo>> list_adapters() = 0;
};

// The X server named by `display` (empty: the DISPLAY variable): each RandR monitor is one path
// on the CPU adapter, numbered as the capture numbers its outputs. Modes: an output's own mode
// of that size and rate, or, for a monitor without outputs, the monitor's size when it stays
// inside the screen.
std::unique_ptr<DisplayConfig> x11_display_config(std::string display);

}  // namespace varoplatform
