// Synthetic keyboard and mouse input, as batches of records in the shape the injector builds
// them: keyboard records by scan code (set 1, with the E0 prefix as a flag) or by UTF-16 unit,
// mouse records with relative or absolute (0..65535 over the whole desktop) motion, buttons and
// wheels. A sink takes a batch and answers how many records it took, like the system call it
// stands for; it also answers where the pointer is, the desktop's size and a program's
// confinement of the pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace varoplatform {

namespace keyflag {
inline constexpr uint32_t kExtended = 0x1;  // the E0 prefix
inline constexpr uint32_t kKeyUp = 0x2;
inline constexpr uint32_t kUnicode = 0x4;  // `scan` is a UTF-16 code unit
inline constexpr uint32_t kScanCode = 0x8;
}  // namespace keyflag

namespace mouseflag {
inline constexpr uint32_t kMove = 0x0001;
inline constexpr uint32_t kLeftDown = 0x0002;
inline constexpr uint32_t kLeftUp = 0x0004;
inline constexpr uint32_t kRightDown = 0x0008;
inline constexpr uint32_t kRightUp = 0x0010;
inline constexpr uint32_t kMiddleDown = 0x0020;
inline constexpr uint32_t kMiddleUp = 0x0040;
inline constexpr uint32_t kXDown = 0x0080;  // `data` 1: back, 2: forward
inline constexpr uint32_t kXUp = 0x0100;
inline constexpr uint32_t kWheel = 0x0800;   // `data`: 120 per notch, positive away from the user
inline constexpr uint32_t kHWheel = 0x1000;  // `data`: positive to the right
inline constexpr uint32_t kVirtualDesk = 0x4000;
inline constexpr uint32_t kAbsolute = 0x8000;
}  // namespace mouseflag

struct InputRecord {
  enum class Kind : uint8_t { key, mouse };
  Kind kind = Kind::key;
  uint16_t scan = 0;  // keyboard: scan code or UTF-16 unit
  int32_t dx = 0, dy = 0;
  int32_t data = 0;  // mouse: wheel amount or X button number
  uint32_t flags = 0;

  static InputRecord key(uint16_t scan, uint32_t flags) { return {Kind::key, scan, 0, 0, 0, flags}; }
  static InputRecord mouse(int32_t dx, int32_t dy, int32_t data, uint32_t flags) {
    return {Kind::mouse, 0, dx, dy, data, flags};
  }
  friend bool operator==(const InputRecord&, const InputRecord&) = default;
};

struct InputPoint {
  int32_t x = 0, y = 0;
  friend bool operator==(const InputPoint&, const InputPoint&) = default;
};

// Right and bottom exclusive.
struct InputRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const InputRect&, const InputRect&) = default;
};

// The whole desktop, all displays together.
struct VirtualScreen {
  int32_t x = 0, y = 0, width = 0, height = 0;
};

struct SendOutcome {
  uint32_t taken = 0;
  int error = 0;  // why the rest was not taken; 0 when all were
};

class InputSink {
 public:
  virtual ~InputSink() = default;
  // Injects the records in order; stops at the first one it cannot inject.
  virtual SendOutcome send(std::span<const InputRecord> records) = 0;
  // None when the position cannot be read.
  virtual std::optional<InputPoint> cursor_position() = 0;
  virtual VirtualScreen virtual_screen() = 0;
  // The rectangle a program confines the pointer to; none when it cannot be read.
  virtual std::optional<InputRect> clip() = 0;
  // Lets go of the confinement; false when it could not.
  virtual bool release_clip() = 0;
  // Whether the pointer's shape is shown; none when it cannot be told.
  virtual std::optional<bool> cursor_showing() = 0;
};

// XTest on the X display `display_name` (empty: $DISPLAY). Keys go by evdev code + 8, text by
// binding each character's keysym to a spare keycode for the press. X gives no way to lift
// another client's pointer grab, so the confinement always reads as unavailable.
varo::Result<std::unique_ptr<InputSink>> open_x11_input(const std::string& display_name);

// The X keycode of a scan code (set 1, extended for the E0 prefix) on a server with the evdev
// key codes; 0 when the key has no X keycode.
uint32_t x_keycode_of_scan(uint16_t scan, bool extended);

// A sink that records every batch and answers what the test scripted. Every call is locked,
// so a test may read it while the input thread sends.
class SimInputSink final : public InputSink {
 public:
  SendOutcome send(std::span<const InputRecord> records) override;
  std::optional<InputPoint> cursor_position() override;
  VirtualScreen virtual_screen() override;
  std::optional<InputRect> clip() override;
  bool release_clip() override;
  std::optional<bool> cursor_showing() override;

  // Scripting.
  void set_cursor(std::optional<InputPoint> at);
  void set_virtual_screen(VirtualScreen screen);
  void set_clip(std::optional<InputRect> clip);
  void set_cursor_showing(std::optional<bool> showing);
  // The next sends take at most `taken` records each and fail with `error`; none: all taken.
  void set_shortfall(std::optional<uint32_t> taken, int error = 5);

  // What happened.
  std::vector<std::vector<InputRecord>> batches() const;
  std::vector<InputRecord> records() const;  // every batch's records in order
  size_t clip_releases() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<InputRecord>> batches_;
  std::optional<InputPoint> cursor_;
  VirtualScreen screen_{0, 0, 1920, 1080};
  std::optional<InputRect> clip_;
  std::optional<bool> showing_ = true;
  std::optional<uint32_t> shortfall_;
  int error_ = 0;
  size_t releases_ = 0;
};

}  // namespace varoplatform
