// The recording input sink of tests.
#include <algorithm>

#include "platform/x11/input.h"

namespace varoplatform {

// Stands in for a real input device: batches that are sent get stored in memory, and questions
// about the cursor, screen and clip get the answers a test has set. One mutex guards the whole
// state, so a test may change or read it while another thread sends. send keeps just the records
// it reports as taken, so what batches() and records() return later matches what the sender was
// told.
SendOutcome SimInputSink::send(std::span<const InputRecord> records) {
  std::lock_guard lock(mu_);
  uint32_t taken = uint32_t(records.size());
  int error = 0;
  if (shortfall_ && *shortfall_ < taken) {
    taken = *shortfall_;
    error = error_;
  }
  batches_.emplace_back(records.begin(), records.begin() + taken);
  return {taken, error};
}

std::optional<InputPoint> SimInputSink::cursor_position() {
  std::lock_guard lock(mu_);
  return cursor_;
}

VirtualScreen SimInputSink::virtual_screen() {
  std::lock_guard lock(mu_);
  return screen_;
}

std::optional<InputRect> SimInputSink::clip() {
  std::lock_guard lock(mu_);
  return clip_;
}

bool SimInputSink::release_clip() {
  std::lock_guard lock(mu_);
  ++releases_;
  clip_.reset();
  return true;
}

std::optional<bool> SimInputSink::cursor_showing() {
  std::lock_guard lock(mu_);
  return showing_;
}

void SimInputSink::set_cursor(std::optional<InputPoint> at) {
  std::lock_guard lock(mu_);
  cursor_ = at;
}

void SimInputSink::set_virtual_screen(VirtualScreen screen) {
  std::lock_guard lock(mu_);
  screen_ = screen;
}

void SimInputSink::set_clip(std::optional<InputRect> clip) {
  std::lock_guard lock(mu_);
  clip_ = clip;
}

void SimInputSink::set_cursor_showing(std::optional<bool> showing) {
  std::lock_guard lock(mu_);
  showing_ = showing;
}

// The limit holds for later sends until it is set again; nullopt lifts it. With a limit of 2, a
// batch of 3 gives {2, error} and a batch of 2 gives {2, 0}, as the error goes only with a cut
// batch.
void SimInputSink::set_shortfall(std::optional<uint32_t> taken, int error) {
  std::lock_guard lock(mu_);
  shortfall_ = taken;
  error_ = error;
}

std::vector<std::vector<InputRecord>> SimInputSink::batches() const {
  std::lock_guard lock(mu_);
  return batches_;
}

std::vector<InputRecord> SimInputSink::records() const {
  std::lock_guard lock(mu_);
  std::vector<InputRecord> all;
  for (const auto& b : batches_) all.insert(all.end(), b.begin(), b.end());
  return all;
}

size_t SimInputSink::clip_releases() const {
  std::lock_guard lock(mu_);
  return releases_;
}

// Drops the batches and the release count; the cursor, screen, clip and shortfall stay as they
// were set.
void SimInputSink::clear() {
  std::lock_guard lock(mu_);
  batches_.clear();
  releases_ = 0;
}

}  // namespace varoplatform
