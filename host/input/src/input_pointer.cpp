// Pointer motion, buttons, wheel, smooth scrolling and gestures, and the edge push that takes
// the pointer from one display onto the next.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/saturate.h"
#include "base/log.h"
#include "host/input/input.h"

namespace varopane::host {
namespace {

// Keeps the session's own idea of the pointer, pointer_x_ and pointer_y_, within the target
// display and turns client motion, clicks, scrolling and gestures into input records. The methods
// change shared state under mu_, copy what they need, and place or submit after the lock is
// released. move_pointer also adds up how far motion overshoots an edge, and next_display picks
// where a strong enough push leads. Scrolling, zooming and swiping keep remainders or totals
// between events.
constexpr const char* kTarget = "varopane::host::input";
using varoplatform::InputRecord;
namespace mf = varoplatform::mouseflag;
namespace kf = varoplatform::keyflag;

// Compared with overshoot that has been divided by target_scale_, so a push takes the same effort
// on displays of different scale.
constexpr double kPushThreshold = 60;  // client pixels
// Counted from the first motion of a push, not from the latest.
constexpr auto kPushWindow = std::chrono::milliseconds(100);
// After a switch, no further one happens for this long, which keeps one strong push from crossing
// two displays.
constexpr auto kSwitchHold = std::chrono::milliseconds(600);

int32_t whole(double v) { return varo::saturating_round<int32_t>(v); }

// Clamps before the cast, since casting a double outside the range of int32_t is undefined. 1e12
// becomes 2147483647, and NaN becomes 0.
int32_t limit32(double v) {
  if (std::isnan(v)) return 0;
  return int32_t(std::clamp(v, double(std::numeric_limits<int32_t>::min()), double(std::numeric_limits<int32_t>::max())));
}

double sign(double v) { return v > 0 ? 1 : v < 0 ? -1 : 0; }

const char* button_name(varoproto::MouseButton b) {
  switch (b) {
    case varoproto::MouseButton::Left: return "Left";
    case varoproto::MouseButton::Right: return "Right";
    case varoproto::MouseButton::Middle: return "Middle";
    case varoproto::MouseButton::Back: return "Back";
    case varoproto::MouseButton::Forward: return "Forward";
  }
  return "?";
}

InputRecord key_record(input::ScanKey key, bool up) {
  return InputRecord::key(key.scan, kf::kScanCode | (key.extended ? kf::kExtended : 0) | (up ? kf::kKeyUp : 0));
}

}  // namespace

// The display under the aimed-at point wins; failing that, the nearest one sharing the pushed
// edge. The caller holds mu_ and has set exactly one push direction.
std::optional<DisplaySlot> InputInjector::next_display(double zx, double zy) const {
  const int32_t px = whole(zx), py = whole(zy);
  auto same = [&](const DisplaySlot& s) {
    return s.left == target_.left && s.top == target_.top && s.right == target_.right && s.bottom == target_.bottom;
  };
  // Right and bottom edges lie outside a display, so a pixel on a shared border belongs to one
  // display.
  const bool outside = px < target_.left || px >= target_.right || py < target_.top || py >= target_.bottom;
  if (outside) {
    for (const DisplaySlot& s : layout_)
      if (!same(s) && px >= s.left && px < s.right && py >= s.top && py < s.bottom) return s;
  }
  std::optional<DisplaySlot> best;
  int64_t best_distance = 0;
  for (const DisplaySlot& s : layout_) {
    if (same(s)) continue;
    bool touches = false;
    int64_t p = 0, low = 0, high = 0;
    // A neighbour must meet the edge exactly; a gap of one pixel rules it out here.
    if (push_dir_x_ > 0) touches = s.left == target_.right;
    if (push_dir_x_ < 0) touches = s.right == target_.left;
    if (push_dir_y_ > 0) touches = s.top == target_.bottom;
    if (push_dir_y_ < 0) touches = s.bottom == target_.top;
    if (!touches) continue;
    if (push_dir_x_ != 0) {
      p = py, low = s.top, high = s.bottom;
    } else {
      p = px, low = s.left, high = s.right;
    }
    // How far the pointer lies beyond the neighbour's span, 0 if within it. For a span of 0 to
    // 1080, 1200 gives 121 and -5 gives 5; the + 1 is there because high is excluded.
    const int64_t distance = std::max({low - p, p - high + 1, int64_t(0)});
    // Of two equally near, the earlier in layout_ stays.
    if (!best || distance < best_distance) {
      best = s;
      best_distance = distance;
    }
  }
  return best;
}

// Returns the id of the display the pointer was pushed onto, and nothing for motion that stays on
// the target.
std::optional<uint32_t> InputInjector::move_pointer(double dx, double dy) {
  if (!std::isfinite(dx) || !std::isfinite(dy)) return std::nullopt;
  // Ask where the real pointer is before the lock: the input thread may be busy.
  std::optional<varoplatform::InputPoint> real;
  if (mode_ != InputMode::dry_run) real = input::query_cursor();
  std::optional<uint32_t> switched;
  Rect rect;
  double x = 0, y = 0;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_.now();
    // The desktop or another device may have moved the pointer, so the real place is adopted. A
    // difference of up to one pixel is ignored, because the real position is whole and adopting it
    // would lose the fraction that slow motion builds up.
    if (real && (std::abs(real->x - pointer_x_) > 1 || std::abs(real->y - pointer_y_) > 1)) {
      pointer_x_ = real->x;
      pointer_y_ = real->y;
    }
    // Client motion is scaled to desktop pixels, and the part limit cuts off is scaled back. With
    // scale 2, a wish for 1960 held at 1919 is an overshoot of 20.5.
    const double zx = pointer_x_ + dx * target_scale_, zy = pointer_y_ + dy * target_scale_;
    const auto [cx, cy] = limit(zx, zy);
    const double ox = (zx - cx) / target_scale_, oy = (zy - cy) / target_scale_;
    // A clock gone backwards counts as still within the hold.
    const bool held = switched_at_ && (switch_pending_ || now < *switched_at_ || now - *switched_at_ < kSwitchHold);
    int8_t dir_x = 0, dir_y = 0;
    // The motion itself must run mainly towards the edge. Sliding down the right edge with dx 2
    // and dy 30 overshoots by 2 but is no push.
    if (std::abs(ox) >= std::abs(oy)) {
      if (std::abs(dy) <= std::abs(dx) && ox != 0) dir_x = int8_t(sign(ox));
    } else if (std::abs(dx) <= std::abs(dy) && oy != 0) {
      dir_y = int8_t(sign(oy));
    }
    bool moved_on = false;
    if (dir_x == 0 && dir_y == 0) {
      // One motion that isn't a push discards what was gathered.
      clear_push();
    } else {
      const double overshoot = dir_x != 0 ? std::abs(ox) : std::abs(oy);
      // Pushes of 25 at 0, 40 and 80 ms add up to 75 and pass the threshold of 60. A third at 120
      // ms would be past the window and start again from 25.
      if (dir_x == push_dir_x_ && dir_y == push_dir_y_ && push_start_ && now >= *push_start_ &&
          now - *push_start_ <= kPushWindow) {
        push_total_ += overshoot;
      } else {
        push_start_ = now;
        push_dir_x_ = dir_x;
        push_dir_y_ = dir_y;
        push_total_ = overshoot;
      }
      push_last_ = now;
      if (!held && push_total_ >= kPushThreshold) {
        // With no display beyond the edge, the pointer just stays at it.
        if (auto next = next_display(zx, zy)) {
          const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(*push_last_ - *push_start_);
          VARO_INFO(kTarget, "input: the pointer was pushed through an edge onto display {} ({})", next->id,
                    input::push_summary(push_total_, took));
          // The target changes before limit is called again, so the aimed-at point is fitted to
          // the new display, not the old one.
          target_ = {next->left, next->top, next->right, next->bottom};
          target_scale_ = next->scale;
          std::tie(pointer_x_, pointer_y_) = limit(zx, zy);
          clear_push();
          switched_at_ = now;
          switch_pending_ = true;
          switched = next->id;
          moved_on = true;
        }
      }
    }
    if (!moved_on) {
      pointer_x_ = cx;
      pointer_y_ = cy;
    }
    log_pointer_moves();
    // Copied under the lock, so placing uses one consistent set of values after it is released.
    rect = target_;
    x = pointer_x_;
    y = pointer_y_;
  }
  if (mode_ != InputMode::dry_run) place(rect, x, y);
  return switched;
}

// Coordinates are fractions of the target display: 0 is its left or top edge and 65535 its right
// or bottom one, before limit is applied.
void InputInjector::place_pointer(uint16_t x, uint16_t y) {
  Rect rect;
  double px = 0, py = 0;
  {
    std::lock_guard lock(mu_);
    const double fx = double(target_.left) + (double(target_.right) - target_.left) * x / 65535.0;
    const double fy = double(target_.top) + (double(target_.bottom) - target_.top) * y / 65535.0;
    std::tie(pointer_x_, pointer_y_) = limit(fx, fy);
    log_pointer_moves();
    rect = target_;
    px = pointer_x_;
    py = pointer_y_;
  }
  if (mode_ != InputMode::dry_run) place(rect, px, py);
}

// Posts the relative motion as it came and moves the model by the same amount. The desktop may
// move its pointer by a different distance; move_pointer picks up the real place later.
void InputInjector::move_pointer_raw(int16_t dx, int16_t dy) {
  {
    std::lock_guard lock(mu_);
    std::tie(pointer_x_, pointer_y_) = limit(pointer_x_ + dx, pointer_y_ + dy);
    log_pointer_moves();
  }
  if (mode_ != InputMode::dry_run) submit({InputRecord::mouse(dx, dy, 0, mf::kMove)});
}

void InputInjector::mouse_button(const varoproto::MouseButtonEvent& event) {
  const auto b = uint8_t(event.button);
  // Keeps the index inside the five-entry tables below.
  if (b > 4) return;  // not a button the desktop has
  double x = 0, y = 0;
  bool swap = false;
  std::set<input::ScanKey> held;
  {
    std::lock_guard lock(mu_);
    // Noted before the gate is asked, so held_buttons_ follows the client even if nothing is
    // injected.
    if (event.down) {
      held_buttons_.insert(b);
    } else {
      held_buttons_.erase(b);
    }
    x = pointer_x_;
    y = pointer_y_;
    swap = swap_ctrl_command_;
    held = held_keys_;
  }
  if (!gate(fmt::format("button {} {} clicks={} mods={} at ({}, {})", button_name(event.button),
                        event.down ? "down" : "up", event.clickCount, event.modifiers, whole(x), whole(y))))
    return;
  std::vector<input::ScanKey> kept;
  // Implied modifiers surround the press alone, and those the client already holds are left out.
  // They are up again before the button's release arrives.
  if (event.down) {
    for (const input::ScanKey& m : input::modifier_scan_codes(swap, event.modifiers)) {
      bool is_held = false;
      for (const input::ScanKey& h : held) is_held = is_held || input::class_of(h) == input::class_of(m);
      if (!is_held) kept.push_back(m);
    }
  }
  if (!kept.empty()) {
    std::vector<InputRecord> downs;
    for (const auto& m : kept) downs.push_back(key_record(m, false));
    submit(std::move(downs));
  }
  constexpr uint32_t kDown[] = {mf::kLeftDown, mf::kRightDown, mf::kMiddleDown, mf::kXDown, mf::kXDown};
  constexpr uint32_t kUp[] = {mf::kLeftUp, mf::kRightUp, mf::kMiddleUp, mf::kXUp, mf::kXUp};
  // Back and Forward share the X button flags and are told apart by the data value, 1 or 2.
  submit({InputRecord::mouse(0, 0, b == 3 ? 1 : b == 4 ? 2 : 0, event.down ? kDown[b] : kUp[b])});
  if (!kept.empty()) {
    std::vector<InputRecord> ups;
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) ups.push_back(key_record(*it, true));
    submit(std::move(ups));
  }
}

// Passes the distances on unscaled, unlike scroll, and leaves out an axis with no motion.
void InputInjector::wheel(int16_t dx, int16_t dy) {
  if (!gate(fmt::format("wheel dx={} dy={}", dx, dy))) return;
  std::vector<InputRecord> records;
  if (dy != 0) records.push_back(InputRecord::mouse(0, 0, dy, mf::kWheel));
  if (dx != 0) records.push_back(InputRecord::mouse(0, 0, dx, mf::kHWheel));
  submit(std::move(records));
}

void InputInjector::scroll(double dx, double dy) {
  if (!std::isfinite(dx) || !std::isfinite(dy)) return;
  if (!gate(fmt::format("scroll dx={:.1f} dy={:.1f}", dx, dy))) return;
  double wx = 0, wy = 0;
  {
    std::lock_guard lock(mu_);
    // The horizontal distance is negated and the vertical isn't. What was left over last time is
    // added first.
    const double a = scroll_rest_x_ - dx * scroll_speed_;
    const double b = scroll_rest_y_ + dy * scroll_speed_;
    // Records carry whole numbers, so the fraction waits for the next event. At a speed of 2.5, a
    // dy of 0.5 gives 1.25: 1 is sent and 0.25 kept.
    wx = std::trunc(a);
    wy = std::trunc(b);
    scroll_rest_x_ = a - wx;
    scroll_rest_y_ = b - wy;
  }
  std::vector<InputRecord> records;
  if (wy != 0) records.push_back(InputRecord::mouse(0, 0, limit32(wy), mf::kWheel));
  if (wx != 0) records.push_back(InputRecord::mouse(0, 0, limit32(wx), mf::kHWheel));
  submit(std::move(records));
}

void InputInjector::gesture(const varoproto::GestureEvent& event) {
  if (!std::isfinite(event.value)) return;
  if (mode_ != InputMode::inject) return;
  using varoproto::GestureKind;
  if (event.kind == GestureKind::Zoom) {
    double steps = 0;
    {
      std::lock_guard lock(mu_);
      // Phase 1 forgets what an earlier zoom left over.
      if (event.phase == 1) zoom_rest_ = 0;
      const double v = event.value * 1200 + zoom_rest_;
      // Sent in multiples of 40. A value of 0.0625 makes 75, so 40 goes out and 35 stays; the same
      // again makes 110, so 80 goes out and 30 stays.
      steps = std::trunc(v / 40) * 40;
      zoom_rest_ = v - steps;
    }
    if (limit32(steps) != 0) {
      // Zoom is Ctrl held around a wheel turn. One batch keeps other input from landing in between
      // while Ctrl is down.
      submit({InputRecord::key(0x1D, kf::kScanCode), InputRecord::mouse(0, 0, limit32(steps), mf::kWheel),
              InputRecord::key(0x1D, kf::kScanCode | kf::kKeyUp)});
    }
    return;
  }
  if (event.kind == GestureKind::Rotate) return;
  double total = 0;
  {
    std::lock_guard lock(mu_);
    // Just phase 2 adds to the total; other phases make ready for a new swipe.
    if (event.phase != 2) {
      swipe_total_ = 0;
      swipe_fired_ = false;
      return;
    }
    swipe_total_ += event.value;
    // Fires once per swipe, when the total reaches 0.3 either way. Three steps of 0.125 fire at
    // the third, and later ones do nothing.
    if (std::abs(swipe_total_) < 0.3 || swipe_fired_) return;
    swipe_fired_ = true;
    total = swipe_total_;
  }
  const bool vertical = event.kind == GestureKind::SwipeVertical;
  std::vector<input::ScanKey> chord;
  if (vertical) {
    // Win+Tab for a positive vertical swipe, Win+D for a negative one.
    chord = {{0x5B, true}, total > 0 ? input::ScanKey{0x0F, false} : input::ScanKey{0x20, false}};
  } else {
    // Ctrl+Win with the right arrow for a negative total and the left arrow for a positive one.
    chord = {{0x1D, false}, {0x5B, true}, total < 0 ? input::ScanKey{0x4D, true} : input::ScanKey{0x4B, true}};
  }
  VARO_INFO(kTarget, "input: swipe {} {}", vertical ? "SwipeVertical" : "SwipeHorizontal",
            total > 0 ? "positive" : "negative");
  std::vector<InputRecord> records;
  for (const auto& key : chord) records.push_back(key_record(key, false));
  // The whole chord goes as one batch and is let go in reverse.
  for (auto it = chord.rbegin(); it != chord.rend(); ++it) records.push_back(key_record(*it, true));
  submit(std::move(records));
}

}  // namespace varopane::host
