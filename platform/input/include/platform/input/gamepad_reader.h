// Game controllers as four numbered slots in the common Xbox layout: buttons as XInput's bits,
// thumbsticks with up and right positive, triggers 0..255. A slot reads as empty until a
// controller is found for it, and again once that controller is unplugged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace varoplatform {

inline constexpr int kGamepadSlots = 4;

// XInput's button bits.
namespace pad_button {
inline constexpr uint16_t dpad_up = 0x0001, dpad_down = 0x0002, dpad_left = 0x0004, dpad_right = 0x0008;
inline constexpr uint16_t start = 0x0010, back = 0x0020, left_thumb = 0x0040, right_thumb = 0x0080;
inline constexpr uint16_t left_shoulder = 0x0100, right_shoulder = 0x0200, guide = 0x0400;
inline constexpr uint16_t a = 0x1000, b = 0x2000, x = 0x4000, y = 0x8000;
}  // namespace pad_button

struct PadState {
  uint16_t buttons = 0;
  int16_t left_x = 0, left_y = 0, right_x = 0, right_y = 0;
  uint8_t left_trigger = 0, right_trigger = 0;
  friend bool operator==(const PadState&, const PadState&) = default;
};

class GamepadReader {
 public:
  virtual ~GamepadReader() = default;
  // Takes in what happened since the last pass (plugging, unplugging, new values).
  virtual void refresh() = 0;
  // The slot's controller state; nothing when the slot has no controller.
  virtual std::optional<PadState> read(int slot) = 0;
};

// SDL's game controller layer, which maps many pads onto this layout. Make, use and drop it on
// one thread.
[[nodiscard]] varo::Result<std::unique_ptr<GamepadReader>> open_sdl_gamepads();

}  // namespace varoplatform
