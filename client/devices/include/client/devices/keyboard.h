// The keyboard hook: while the user wants system shortcuts (or only the Windows keys) sent to
// the host, keys are taken from the desktop, reported to a sink as HID usages and kept from
// this computer. Which key is taken is one pure decision (`decide`); the X11 grab feeds it.
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "platform/x11/key_grab.h"

namespace varopane::client::keyboard {

// One key as the hook sees it.
struct HookKey {
  uint8_t index = 0;                  // which key, for pairing a release with its press
  std::optional<uint16_t> usage;      // HID usage; none for keys without one
  bool windows_key = false;           // left or right Windows (Super) key
  bool fake_ctrl = false;             // the Ctrl that some AltGr layouts send first: taken, not reported
  bool down = false;
  bool injected = false;              // made by a program, not a keyboard
};

struct HookDecision {
  bool swallow = false;
  std::optional<std::pair<uint16_t, bool>> report;  // usage and down, for the sink
  friend bool operator==(const HookDecision&, const HookDecision&) = default;
};

// Keys whose press was swallowed and whose release has not come yet.
using Pressed = std::bitset<256>;

// Takes a key down while taking (every key, or the Windows keys only); a release exactly when
// its press was taken, whatever `taking` says by then. Injected keys and keys without a usage
// always pass.
HookDecision decide(Pressed& pressed, bool taking, bool all_keys, const HookKey& key);

// An X key code as the hook's key: the evdev code (key code - 8) to a set-1 scan code by table,
// then to its usage.
HookKey key_of_x(uint32_t keycode, bool down, bool injected);

using KeySink = std::function<void(uint16_t usage, bool down)>;

class KeyboardHook {
 public:
  virtual ~KeyboardHook() = default;
  virtual void set_taking(bool taking) = 0;
  virtual bool is_taking() const = 0;
  virtual void set_all_keys(bool all_keys) = 0;
};

// What starts the grab that feeds the hook; the X11 one by default.
using GrabStarter = std::function<varo::Result<std::unique_ptr<varoplatform::KeyGrab>>(
    uint64_t window, varoplatform::KeyGrabHooks hooks)>;

// Installs the hook for the client's window; `taking` false and `all_keys` true at first.
// Errors: "the keyboard is already taken by this program" while another hook lives, "no thread
// for the keyboard hook: {why}", and the grab's other errors after "X refused the keyboard hook: ".
[[nodiscard]] varo::Result<std::unique_ptr<KeyboardHook>> take_keys(
    KeySink sink, uint64_t window, const GrabStarter& start = varoplatform::start_x11_key_grab);

}  // namespace varopane::client::keyboard
