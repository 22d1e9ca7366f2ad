// The simulated cover windows and capture exclusion.
#include "platform/x11/cover_windows.h"

namespace varoplatform {

// Keeps simulated cover windows and their capture affinity in maps, each class under its own lock,
// so that what callers did can be read back. Refusals, a false read-back, a failing rectangle and
// a display change are set beforehand and take effect in the later calls.
varo::Status SimCaptureExclusion::exclude(CoverWindows::Id window) {
  std::lock_guard lock(mu_);
  if (refuse_) return varo::fail(*refuse_);
  affinity_[window] = kExcludeFromCapture;
  return varo::ok();
}

// A set read-back value wins over what exclude() stored, which imitates a system that accepts the
// request but reports something else. A window never excluded reads as 0.
varo::Result<uint32_t> SimCaptureExclusion::affinity(CoverWindows::Id window) {
  std::lock_guard lock(mu_);
  if (read_back_) return *read_back_;
  auto it = affinity_.find(window);
  return it == affinity_.end() ? 0u : it->second;
}

void SimCaptureExclusion::set_refusal(std::optional<std::string> why) {
  std::lock_guard lock(mu_);
  refuse_ = std::move(why);
}

void SimCaptureExclusion::set_read_back(std::optional<uint32_t> value) {
  std::lock_guard lock(mu_);
  read_back_ = value;
}

varo::Result<CoverWindows::Id> SimCoverWindows::create(const CoverRect& rect) {
  std::lock_guard lock(mu_);
  // Only this exact rectangle fails, each time until fail_at is changed, and no id is used up.
  if (fail_at_ && *fail_at_ == rect) return varo::fail("the window system refused the window");
  Id id = next_++;
  covers_[id].rect = rect;
  return id;
}

varo::Status SimCoverWindows::show(Id cover) {
  std::lock_guard lock(mu_);
  auto it = covers_.find(cover);
  if (it == covers_.end()) return varo::fail("no such window");
  it->second.shown = true;
  return varo::ok();
}

void SimCoverWindows::place(Id cover, const CoverRect& rect) {
  std::lock_guard lock(mu_);
  auto it = covers_.find(cover);
  if (it == covers_.end()) return;
  it->second.rect = rect;
  // Placing counts as a raise too.
  ++it->second.raises;
}

void SimCoverWindows::raise(Id cover) {
  std::lock_guard lock(mu_);
  if (auto it = covers_.find(cover); it != covers_.end()) ++it->second.raises;
}

void SimCoverWindows::destroy(Id cover) {
  std::lock_guard lock(mu_);
  // Destroying an unknown or already destroyed cover is not counted.
  if (covers_.erase(cover)) ++destroyed_;
}

void SimCoverWindows::paint(Id cover, const std::optional<CoverWords>& words) {
  std::lock_guard lock(mu_);
  auto it = covers_.find(cover);
  if (it == covers_.end()) return;
  it->second.painted = words;
  ++it->second.paints;
}

CoverWindows::Events SimCoverWindows::take_events() {
  std::lock_guard lock(mu_);
  Events events;
  // Reading clears the flag, so several changes between two calls are reported once.
  events.displays_changed = std::exchange(changed_, false);
  return events;
}

void SimCoverWindows::fail_at(std::optional<CoverRect> rect) {
  std::lock_guard lock(mu_);
  fail_at_ = rect;
}

void SimCoverWindows::change_displays() {
  std::lock_guard lock(mu_);
  changed_ = true;
}

std::map<CoverWindows::Id, SimCoverWindows::Cover> SimCoverWindows::covers() const {
  std::lock_guard lock(mu_);
  return covers_;
}

size_t SimCoverWindows::destroyed() const {
  std::lock_guard lock(mu_);
  return destroyed_;
}

}  // namespace varoplatform
