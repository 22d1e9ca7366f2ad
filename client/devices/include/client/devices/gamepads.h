// The gamepad poller: thread "varopane-gamepads" reads the four controller slots about every
// 15 ms and reports controllers that come and go and, every pass, the state of each one there.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "base/thread.h"
#include "platform/input/gamepad_reader.h"

namespace varopane::client {

struct GamepadEvent {
  struct Connected {
    std::string name;  // "Controller {slot + 1}"
    int slot = 0;
  };
  struct Disconnected {
    int slot = 0;
  };
  struct State {
    varoplatform::PadState state;
    int slot = 0;
  };
  std::variant<Connected, Disconnected, State> value;
};

using GamepadSink = std::function<void(GamepadEvent)>;

namespace gamepads {

// Empty slots are looked at only on every 64th pass (about once a second).
inline constexpr uint64_t kEmptySlotPasses = 64;

// One pass over the slots: what `poll` does between its sleeps. `connected` and `pass` are the
// poller's own state.
void poll_once(varoplatform::GamepadReader& reader, bool (&connected)[varoplatform::kGamepadSlots], uint64_t pass,
               const GamepadSink& sink);

// The poller's body: passes 15 ms apart until `stop`.
void poll(std::stop_token stop, varoplatform::GamepadReader& reader, const GamepadSink& sink);

// The running poller; dropping it stops and joins the thread.
class Poller {
 public:
  virtual ~Poller() = default;
};

// Starts the poller over SDL's controllers, or over `reader` when given. When the controllers
// cannot be opened, the failure is logged and the poller reports nothing; when its thread
// cannot be started, the poller owns none and reports nothing, without a word.
std::unique_ptr<Poller> start(GamepadSink sink, std::unique_ptr<varoplatform::GamepadReader> reader = nullptr);

}  // namespace gamepads
}  // namespace varopane::client
