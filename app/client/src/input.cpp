// The frame's input to the host.
#include "client/input.h"

#include <algorithm>

namespace varopane_client::input {
namespace {

namespace we = varoplatform::window_event;
using varodesktop::input::LocalShortcut;
using varoproto::MouseButton;

// A value outside the five cases falls through to the left button, so the function has a result
// for whatever it is given.
MouseButton button_of(varoplatform::PointerButton b) {
  switch (b) {
    case varoplatform::PointerButton::Primary: return MouseButton::Left;
    case varoplatform::PointerButton::Secondary: return MouseButton::Right;
    case varoplatform::PointerButton::Middle: return MouseButton::Middle;
    case varoplatform::PointerButton::Extra1: return MouseButton::Back;
    case varoplatform::PointerButton::Extra2: return MouseButton::Forward;
  }
  return MouseButton::Left;
}

}  // namespace

// Gives the keyboard usage for the toolkit's key number, used when a key event's native code gives
// none. The table is read by position, so its rows must keep the toolkit's key order: an entry
// added or dropped would shift all the keys after it.
std::optional<uint16_t> toolkit_key_to_usage(int k) {
  // By the toolkit's key order; 0 marks the keys without a usage.
  static constexpr uint16_t kUsages[84] = {
      81, 80, 79, 82,                          // arrows
      41, 43, 42, 40, 44,                      // Escape, Tab, Backspace, Enter, Space
      73, 76, 74, 77, 75, 78,                  // Insert .. PageDown
      0, 0, 0,                                 // Copy, Cut, Paste
      51, 54, 49, 56, 49, 56, 0,               // Colon .. Exclamationmark
      47, 48, 0, 0,                            // brackets
      53, 45, 55, 46, 46, 51, 52,              // Backtick .. Quote
      39, 30, 31, 32, 33, 34, 35, 36, 37, 38,  // Num0 .. Num9
      4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29,
      58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69,
  };
  // The range test comes first because it guards the table read: 83 is the last index of 84
  // entries. A 0 in the table is reported as no usage, so the caller drops the key and doesn't
  // send usage 0.
  if (k < 0 || k > 83 || kUsages[k] == 0) return std::nullopt;
  return kUsages[k];
}

// Turns a window point into a fraction of the host's display, 0 to 1 on each axis. The point
// becomes a fraction of the picture, is shrunk by the zoom and moved by its origin: at zoom 2 with
// origin 0.25, the picture's middle gives 0.25 + 0.5 / 2 = 0.5. Points outside the picture land on
// its edge, and a picture without width or height gives the zoom's origin.
std::pair<double, double> PictureMap::to_host(float px, float py) const {
  double fx = width > 0 ? (px - x) / width : 0, fy = height > 0 ? (py - y) / height : 0;
  double scale = zoom.scale > 0 ? zoom.scale : 1;
  return {std::clamp(zoom.origin_x + std::clamp(fx, 0.0, 1.0) / scale, 0.0, 1.0),
          std::clamp(zoom.origin_y + std::clamp(fy, 0.0, 1.0) / scale, 0.0, 1.0)};
}

// Sends the frame's input through the session's translator to the sink, in order of arrival. Local
// shortcuts are only collected and returned; the caller carries them out once all the input has
// been routed.
std::vector<LocalShortcut> route_frame(Session& s, std::span<const varoplatform::WindowEvent> events,
                                       const PictureMap& map, varodesktop::input::InputSink& sink,
                                       std::chrono::steady_clock::time_point now) {
  std::vector<LocalShortcut> shortcuts;
  auto key = [&](uint16_t usage, bool down) {
    if (auto code = s.input.handle_key(usage, down, sink)) shortcuts.push_back(*code);
  };
  // Both queues are emptied as they are read, so a press is sent once and not again next frame.
  // They go out ahead of the window's events.
  for (auto [usage, down] : std::exchange(s.key_queue, {})) key(usage, down);
  for (auto [usage, down] : std::exchange(s.hooked_keys, {})) key(usage, down);
  // One time serves the whole batch, so button events of the same frame carry the same
  // milliseconds.
  const uint64_t now_ms = s.input.elapsed_ms(now);
  for (const auto& event : events) {
    std::visit(
        [&](const auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, we::KeyPress>) {
            // The key's place first (it covers modifiers and the numeric pad), else the toolkit's key.
            std::optional<uint16_t> usage;
            if (e.native_key >= 0) usage = varodesktop::input::glfw_key_to_usage(e.native_key);
            if (!usage && e.physical) usage = toolkit_key_to_usage(varoplatform::key_index(*e.physical));
            if (usage) key(*usage, e.down);
          } else if constexpr (std::is_same_v<T, we::Copy> || std::is_same_v<T, we::Cut> ||
                               std::is_same_v<T, we::Paste>) {
            // The toolkit turned Ctrl+C, Ctrl+X and Ctrl+V into these; the host gets the keys.
            uint16_t usage = std::is_same_v<T, we::Copy> ? 6 : std::is_same_v<T, we::Cut> ? 27 : 25;
            key(usage, true);
            key(usage, false);
          } else if constexpr (std::is_same_v<T, we::PointerMoved>) {
            // The return leaves only this event's visitor; the loop goes on with the next one.
            if (s.input.captured() || !map.contains(e.x, e.y)) return;
            auto [hx, hy] = map.to_host(e.x, e.y);
            s.input.send_pointer(varodesktop::input::PointerEvent(varodesktop::input::Position{hx, hy}), false, sink);
          } else if constexpr (std::is_same_v<T, we::RawMotion>) {
            s.input.send_pointer(s.input.relative_move(float(e.dx), float(e.dy)), false, sink);
          } else if constexpr (std::is_same_v<T, we::Button>) {
            auto [hx, hy] = map.to_host(e.x, e.y);
            s.input.handle_button(button_of(e.button), e.down, e.x, e.y, hx, hy, map.contains(e.x, e.y), now_ms, sink);
          } else if constexpr (std::is_same_v<T, we::Wheel>) {
            // Wheel distances are brought to lines: a page counts as 10 and 40 points as one, so
            // 80 points scroll 2 lines.
            float lines = e.unit == varoplatform::WheelUnit::Page ? 10.f : e.unit == varoplatform::WheelUnit::Point ? 1 / 40.f : 1.f;
            s.input.send_pointer(s.input.scroll(e.dx * lines, e.dy * lines), true, sink);
          }
        },
        event);
  }
  return shortcuts;
}

}  // namespace varopane_client::input
