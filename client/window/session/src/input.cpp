// The frame's input to the host.
#include "client/window/session/input.h"

#include <algorithm>
#include <cmath>

#include "client/window/session/display_tray.h"
#include "client/window/session/session_extras.h"

namespace varopane::client::input {
namespace {

namespace we = varoplatform::window_event;
using varoplatform::WindowEvent;
using varopane::client::book::input::LocalShortcut;
using varoproto::MouseButton;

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
  if (k < 0 || k > 83 || kUsages[k] == 0) return std::nullopt;
  return kUsages[k];
}

std::pair<double, double> PictureMap::to_host(float px, float py) const {
  double fx = width > 0 ? (px - x) / width : 0, fy = height > 0 ? (py - y) / height : 0;
  double scale = zoom.scale > 0 ? zoom.scale : 1;
  return {std::clamp(zoom.origin_x + std::clamp(fx, 0.0, 1.0) / scale, 0.0, 1.0),
          std::clamp(zoom.origin_y + std::clamp(fy, 0.0, 1.0) / scale, 0.0, 1.0)};
}

Routed route_frame(Session& s, std::span<const WindowEvent> events, const PictureMap& map, const RouteArea& where,
                   varopane::client::book::input::InputSink& sink, std::chrono::steady_clock::time_point now) {
  Routed out;
  auto mask = [&] { return s.input.modifiers(); };
  // A local change of the clipboard goes before the paste that needs it.
  auto clipboard_before_paste = [&] {
    if (!s.clipboard_watch || !(mask() & (2 | 8))) return;
    extras::send_before_paste(*s.clipboard_watch, *s.client);
  };
  auto clipboard_before_paste_now = [&] { extras::send_before_paste(*s.clipboard_watch, *s.client); };
  auto key = [&](uint16_t usage, bool down, bool from_hook) {
    if (varopane::client::book::input::is_modifier(usage)) {
      if (from_hook) {
        const uint8_t bit = uint8_t(1u << (usage - varopane::client::book::input::kLeftCtrl));
        s.hook_modifiers = down ? uint8_t(s.hook_modifiers | bit) : uint8_t(s.hook_modifiers & ~bit);
      }
    } else if (down) {
      display_tray::key_pressed(s, usage);
      if (usage == 25) clipboard_before_paste();
    }
    if (auto code = s.input.handle_key(usage, down, sink)) out.shortcuts.push_back(*code);
  };
  // A paste anywhere in the frame sends the clipboard before any of the frame's keys: the host
  // then has the new text when the paste's Ctrl and V come.
  if (s.clipboard_watch) {
    bool held = (mask() & (2 | 8)) != 0, paste = false;
    auto look = [&](uint16_t usage, bool down) {
      if (usage == 0xE0 || usage == 0xE3 || usage == 0xE4 || usage == 0xE7) held = down;
      else if (usage == 25 && down && held) paste = true;
    };
    for (auto [usage, down] : s.key_queue) look(usage, down);
    for (auto [usage, down] : s.hooked_keys) look(usage, down);
    for (const auto& event : events) {
      if (std::holds_alternative<we::Paste>(event)) paste = true;
      if (auto* k = std::get_if<we::KeyPress>(&event)) {
        std::optional<uint16_t> usage;
        if (k->native_key >= 0) usage = varopane::client::book::input::glfw_key_to_usage(k->native_key);
        if (!usage && k->physical) usage = toolkit_key_to_usage(varoplatform::key_index(*k->physical));
        if (usage) look(*usage, k->down);
      }
    }
    if (paste) clipboard_before_paste_now();
  }
  for (auto [usage, down] : std::exchange(s.key_queue, {})) key(usage, down, false);
  for (auto [usage, down] : std::exchange(s.hooked_keys, {})) key(usage, down, true);

  // Which of C, X and V the frame presses: the toolkit's copy, cut and paste stand for them.
  bool pressed_c = false, pressed_x = false, pressed_v = false;
  for (const auto& event : events)
    if (auto* k = std::get_if<we::KeyPress>(&event); k && k->down && k->physical) {
      pressed_c |= *k->physical == varoplatform::Key::C;
      pressed_x |= *k->physical == varoplatform::Key::X;
      pressed_v |= *k->physical == varoplatform::Key::V;
      out.escape |= *k->physical == varoplatform::Key::Escape;
    }
  auto fraction = [&](float px, float py) {
    double fx = map.width > 0 ? (double(px) - map.x) / map.width : 0;
    double fy = map.height > 0 ? (double(py) - map.y) / map.height : 0;
    return std::pair{fx, fy};
  };
  auto host_point = [&](float px, float py) {
    auto [fx, fy] = fraction(px, py);
    const double z = s.zoom.scale > 0 ? s.zoom.scale : 1;
    return std::pair{std::clamp(s.zoom.origin_x + fx / z, 0.0, 1.0), std::clamp(s.zoom.origin_y + fy / z, 0.0, 1.0)};
  };
  auto on_picture = [&](float px, float py) {
    return map.contains(px, py) && where.interaction.contains(px, py) && py >= where.tray_bottom;
  };
  // For a game's capture the picture counts up to the area's edge, its resize margins too.
  auto on_picture_in_area = [&](float px, float py) {
    return map.contains(px, py) && where.area.contains(px, py) && py >= where.tray_bottom;
  };
  auto follow_pointer = [&](float px, float py) {
    if (!s.zoom.zoomed()) return;
    auto [fx, fy] = fraction(px, py);
    const double m = 1 - 1 / s.zoom.scale;
    s.zoom.origin_x = std::clamp(std::clamp(fx, 0.0, 1.0) * m, 0.0, m);
    s.zoom.origin_y = std::clamp(std::clamp(fy, 0.0, 1.0) * m, 0.0, m);
  };
  for (const auto& event : events) {
    std::visit(
        [&](const auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, we::KeyPress>) {
            // The key's place first (it covers modifiers and the numeric pad), else the toolkit's key.
            std::optional<uint16_t> usage;
            if (e.native_key >= 0) usage = varopane::client::book::input::glfw_key_to_usage(e.native_key);
            if (!usage && e.physical) usage = toolkit_key_to_usage(varoplatform::key_index(*e.physical));
            if (!usage) return;
            // The modifiers the window system reports with a key are held now, also those pressed
            // while input was withheld (resuming forgets the keys held until then).
            if (e.down && !varopane::client::book::input::is_modifier(*usage))
              s.input.sync_toolkit_modifiers(e.modifiers.alt, e.modifiers.ctrl, e.modifiers.shift, e.modifiers.command,
                                             where.right_alt_down, sink);
            key(*usage, e.down, false);
          } else if constexpr (std::is_same_v<T, we::Copy> || std::is_same_v<T, we::Cut> ||
                               std::is_same_v<T, we::Paste>) {
            // The toolkit turned Ctrl+C, Ctrl+X and Ctrl+V into these; the host gets the keys,
            // once: not again when the frame holds the key's own press.
            constexpr bool copy = std::is_same_v<T, we::Copy>, cut = std::is_same_v<T, we::Cut>;
            if (copy ? pressed_c : cut ? pressed_x : pressed_v) return;
            const uint16_t usage = copy ? 6 : cut ? 27 : 25;
            if (usage == 25) clipboard_before_paste();
            if (auto code = s.input.handle_key(usage, true, sink)) out.shortcuts.push_back(*code);
            if (auto code = s.input.handle_key(usage, false, sink)) out.shortcuts.push_back(*code);
          } else if constexpr (std::is_same_v<T, we::PointerMoved>) {
            s.pointer_at = std::pair{e.x, e.y};
            if (s.input.captured()) return;
            if (on_picture_in_area(e.x, e.y)) out.moved_over_picture = true;
            follow_pointer(e.x, e.y);
            if (where.withheld) return;
            auto [hx, hy] = host_point(e.x, e.y);
            s.input.send_pointer(varopane::client::book::input::PointerEvent(varopane::client::book::input::Position{hx, hy}), false, sink);
          } else if constexpr (std::is_same_v<T, we::PointerGone>) {
            s.pointer_at.reset();
          } else if constexpr (std::is_same_v<T, we::RawMotion>) {
            out.raw_motion = true;
            if (where.withheld) return;
            s.input.send_pointer(s.input.relative_move(float(e.dx), float(e.dy)), false, sink);
          } else if constexpr (std::is_same_v<T, we::Button>) {
            const bool over = on_picture(e.x, e.y);
            if (e.down && on_picture_in_area(e.x, e.y)) out.clicked_on_picture = true;
            auto [hx, hy] = host_point(e.x, e.y);
            s.input.handle_button(button_of(e.button), e.down, e.x, e.y, hx, hy, over, where.session_ms, sink);
          } else if constexpr (std::is_same_v<T, we::Wheel>) {
            const bool known = s.pointer_at.has_value();
            if (!s.input.captured() && !(known && map.contains(s.pointer_at->first, s.pointer_at->second))) return;
            // Ctrl+Alt and the wheel zoom the view (a host without regions is answered by a notice).
            if (e.modifiers.ctrl && e.modifiers.alt && !where.right_alt_down && known) {
              out.zoom_steps += e.unit == varoplatform::WheelUnit::Point ? e.dy / 40 : e.dy;
              return;
            }
            if (e.unit == varoplatform::WheelUnit::Point) {
              if (!std::isfinite(e.dx) || !std::isfinite(e.dy) || (e.dx == 0 && e.dy == 0)) return;
              s.input.send_pointer(varopane::client::book::input::PointerEvent(varoproto::Scroll{e.dx, e.dy}), true, sink);
              return;
            }
            if (where.withheld) return;
            const float lines = e.unit == varoplatform::WheelUnit::Page ? 10.f : 1.f;
            s.input.send_pointer(s.input.scroll(e.dx * lines, e.dy * lines), true, sink);
          }
        },
        event);
  }
  (void)now;
  return out;
}

}  // namespace varopane::client::input
