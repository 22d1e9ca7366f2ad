// A small X client for input tests: one window over the whole screen, focused, recording the
// keys (keycode and the keysym of its first column), buttons and motion it is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace varo::testkit {

struct XInputEvent {
  enum class Kind { key_down, key_up, button_down, button_up, motion };
  Kind kind;
  uint32_t code = 0;    // keycode or button
  uint64_t keysym = 0;  // keys only
  int x = 0, y = 0;     // root position
};

class X11Recorder {
 public:
  // nullptr (with `why`) when the display cannot be opened.
  static std::unique_ptr<X11Recorder> open(const std::string& display, std::string* why = nullptr);
  ~X11Recorder();
  X11Recorder(const X11Recorder&) = delete;
  X11Recorder& operator=(const X11Recorder&) = delete;

  // Reads events until `count` have been recorded since the last take() or `timeout` passed,
  // then hands over what was recorded.
  std::vector<XInputEvent> take(size_t count, std::chrono::milliseconds timeout);
  // Reads for `quiet` and hands over everything recorded.
  std::vector<XInputEvent> take_all(std::chrono::milliseconds quiet);

  // The text of the key presses: keysyms as Unicode, Tab and Return as "\t" and "\n";
  // other keys are left out.
  static std::string text_of(const std::vector<XInputEvent>& events);

 private:
  X11Recorder() = default;
  bool read_one(std::chrono::steady_clock::time_point until);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<XInputEvent> events_;
};

}  // namespace varo::testkit
