// The injector's state: the display the pointer is bound to, the mode gate and its lines, the
// pointer summary and letting go of everything the client holds.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/saturate.h"
#include "base/log.h"
#include "host/system/desktop.h"
#include "host/input/input.h"

namespace varopane::host {

namespace {

// One client's tracked pointer, target display and held keys and buttons live here, and changes to
// them become requests for the input thread. Methods copy what they need under `mu_` and queue or
// place after releasing it. The modes differ by kind of event: pointer placement and nudges are
// held back only in dry-run, while releasing keys and buttons needs inject mode.
constexpr const char* kTarget = "varopane::host::input";
using varoplatform::InputRecord;
namespace mf = varoplatform::mouseflag;

int32_t whole(double v) { return varo::saturating_round<int32_t>(v); }

}  // namespace

namespace input {
std::string push_summary(double total, std::chrono::milliseconds took) {
  return fmt::format("{} points in {} ms", whole(total), took.count());
}
}  // namespace input

InputInjector::InputInjector(InputMode mode, double scroll_speed, const HostDisplay& display, varo::Clock& clock)
    : mode_(mode), scroll_speed_(scroll_speed), clock_(clock) {
  // Comes before the sink is asked for the cursor below, since that question is put from this
  // thread.
  desktop::follow_input_desktop();
  target_ = {display.left, display.top, display.right, display.bottom};
  target_scale_ = display.scale;
  // The width is taken in 64 bits because right minus left can exceed 32. A display from -1920 to
  // 0 gets its centre at -960.
  pointer_x_ = double(display.left + (int64_t(display.right) - display.left) / 2);
  pointer_y_ = double(display.top + (int64_t(display.bottom) - display.top) / 2);
  if (auto sink = input::installed_sink()) {
    // The real pointer's place is adopted only when it lies on this display, whose right and
    // bottom edges are exclusive; otherwise the centre stands.
    if (auto at = sink->cursor_position();
        at && at->x >= display.left && at->x < display.right && at->y >= display.top && at->y < display.bottom) {
      pointer_x_ = at->x;
      pointer_y_ = at->y;
    }
  }
  moves_said_at_ = clock_.now();
}

InputInjector::~InputInjector() {
  set_pen_offered(false);  // the pen device goes with its injector
}

bool InputInjector::gate(const std::string& description) const {
  // Move-only is refused here as well, so events that mode should still carry out must test for
  // dry-run themselves, as `nudge` does.
  if (mode_ == InputMode::inject) return true;
  VARO_INFO(kTarget, "input ({}, not injected): {}", input_mode_word(mode_), description);
  return false;
}

void InputInjector::submit(std::vector<InputRecord> records) const {
  if (!records.empty()) input::send_inputs(std::move(records), clock_);
}

void InputInjector::place(Rect rect, double x, double y) const {
  input::place_pointer({rect.left, rect.top, rect.right, rect.bottom}, {whole(x), whole(y)});
}

void InputInjector::log_pointer_moves() {
  moves_++;
  const auto now = clock_.now();
  // Returning early keeps the count, so the next line covers every move since the previous one.
  if (now < moves_said_at_ || now - moves_said_at_ < std::chrono::milliseconds(500)) return;
  const bool injected = mode_ != InputMode::dry_run;
  const std::string label = injected ? "injected" : fmt::format("{}, not injected", input_mode_word(mode_));
  VARO_INFO(kTarget, "input ({}): {} pointer move(s), now at ({}, {})", label, moves_, whole(pointer_x_),
            whole(pointer_y_));
  moves_ = 0;
  moves_said_at_ = now;
}

std::pair<double, double> InputInjector::limit(double x, double y) const {
  // A degenerate rectangle holds the pointer at its left and top.
  const double hi_x = std::max(double(target_.left), double(target_.right) - 1);
  // The last position inside is one less than the exclusive edge: 1079 for a display from 0 to
  // 1080. The maximum also keeps the upper bound from falling below the lower one, which
  // `std::clamp` requires.
  const double hi_y = std::max(double(target_.top), double(target_.bottom) - 1);
  return {std::clamp(x, double(target_.left), hi_x), std::clamp(y, double(target_.top), hi_y)};
}

void InputInjector::clear_push() {
  push_start_.reset();
  push_last_.reset();
  push_total_ = 0;
  push_dir_x_ = push_dir_y_ = 0;
}

void InputInjector::set_display(const HostDisplay& display, bool recentre) {
  Rect rect;
  double x = 0, y = 0;
  {
    std::lock_guard lock(mu_);
    target_ = rect = {display.left, display.top, display.right, display.bottom};
    target_scale_ = display.scale;
    // The test uses the rounded position, the one `place` would send: on a display from 0 to 1920,
    // x = 1919.6 becomes 1920 and counts as outside.
    const int32_t px = whole(pointer_x_), py = whole(pointer_y_);
    const bool inside = px >= display.left && px < display.right && py >= display.top && py < display.bottom;
    if (!inside || recentre) {
      pointer_x_ = double(display.left + (int64_t(display.right) - display.left) / 2);
      pointer_y_ = double(display.top + (int64_t(display.bottom) - display.top) / 2);
    }
    x = pointer_x_;
    y = pointer_y_;
  }
  // Without `recentre` only the tracked position may change here; the real pointer is not moved by
  // this call.
  if (recentre && mode_ != InputMode::dry_run) place(rect, x, y);
}

void InputInjector::set_displays(const std::vector<HostDisplay>& displays) {
  std::lock_guard lock(mu_);
  layout_.clear();
  for (const HostDisplay& d : displays) layout_.push_back({d.left, d.top, d.right, d.bottom, d.id, d.scale});
}

void InputInjector::restart_after_switch() {
  std::lock_guard lock(mu_);
  // Clearing the pending flag below makes this happen once per switch; a second call leaves the
  // time and any push under way alone.
  if (switched_at_ && switch_pending_) {
    switched_at_ = clock_.now();
    clear_push();
  }
  switch_pending_ = false;
}

std::pair<int32_t, int32_t> InputInjector::pointer_position() {
  if (mode_ != InputMode::dry_run) {
    // The pointer thread asks from its own thread, which must be on the desktop that shows.
    desktop::follow_input_desktop();
    // Without a sink, or when it cannot tell the position, the tracked pointer answers instead.
    if (auto sink = input::installed_sink())
      if (auto at = sink->cursor_position()) return {at->x, at->y};
  }
  std::lock_guard lock(mu_);
  return {whole(pointer_x_), whole(pointer_y_)};
}

std::pair<double, double> InputInjector::tracked_pointer() const {
  std::lock_guard lock(mu_);
  return {pointer_x_, pointer_y_};
}

void InputInjector::nudge() {
  // A zero relative move: the desktop sees activity without the pointer going anywhere.
  if (mode_ == InputMode::dry_run) return;
  submit({InputRecord::mouse(0, 0, 0, mf::kMove)});
}

void InputInjector::release_all() {
  // Done before `mu_` is taken, because the pen lock comes first whenever both are held.
  set_pen_offered(false);
  std::set<uint8_t> buttons;
  std::set<input::ScanKey> keys;
  {
    std::lock_guard lock(mu_);
    // Swapping empties the sets in one step under the lock, so a second call finds nothing to
    // release. It happens in every mode, before the mode is checked.
    std::swap(buttons, held_buttons_);
    std::swap(keys, held_keys_);
  }
  if (mode_ != InputMode::inject) return;
  std::vector<InputRecord> records;
  // Buttons 3 and 4 share one flag, so the record's data value tells them apart: 1 for button 3
  // and 2 for button 4.
  constexpr uint32_t kUp[] = {mf::kLeftUp, mf::kRightUp, mf::kMiddleUp, mf::kXUp, mf::kXUp};
  for (uint8_t b : buttons)
    if (b < 5) records.push_back(InputRecord::mouse(0, 0, b == 3 ? 1 : b == 4 ? 2 : 0, kUp[b]));
  namespace kf = varoplatform::keyflag;
  // The release must carry the same E0 flag as the press: left and right Ctrl share a scan code
  // and differ only in that prefix.
  for (const input::ScanKey& key : keys)
    records.push_back(InputRecord::key(key.scan, kf::kScanCode | kf::kKeyUp | (key.extended ? kf::kExtended : 0)));
  submit(std::move(records));
}

}  // namespace varopane::host
