// Taking keys away from the desktop on a thread of its own ("varopane-keys") with its own X
// connection: passive grabs of the two Super keys, or the whole keyboard while the client's
// window has the focus. Each grabbed key is put to `decide`; a key it does not keep goes on to
// where it was going (a replayed passive grab, or, under a keyboard grab, sent on to the window
// with the focus). Keys that XTest made count as injected.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"

namespace varoplatform {

enum class GrabMode : uint8_t { Off, SuperKeys, Keyboard };

struct GrabbedKey {
  uint32_t keycode = 0;  // X key code (evdev code + 8)
  bool down = false;
  bool injected = false;  // from an XTest device, not a keyboard
};

struct KeyGrabHooks {
  // The grab wanted now; asked on the grab's thread before every wait (at least every 20 ms).
  std::function<GrabMode()> mode;
  // True keeps the key; false lets it go on. Called on the grab's thread.
  std::function<bool(const GrabbedKey&)> decide;
};

// The running grab; dropping it ungrabs, closes its connection and joins its thread.
class KeyGrab {
 public:
  virtual ~KeyGrab() = default;
};

// The first message of the error of a grab whose thread could not be started.
inline constexpr const char* kNoThreadForKeys = "no thread for the keyboard hook";

// Starts the grab for the client's window (an X11 Window). Errors: "no X display: {display}",
// "X has no XInput 2 to tell injected keys", "no thread for the keyboard hook: {why}".
[[nodiscard]] varo::Result<std::unique_ptr<KeyGrab>> start_x11_key_grab(uint64_t window, KeyGrabHooks hooks);

}  // namespace varoplatform
