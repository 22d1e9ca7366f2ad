// The stream switch: generations merged while the pipeline is busy, served newest first.
#include "host/picture/switching.h"

namespace varopane::host {

// Merges requests from callers into one pending set of flags for a worker, all under one mutex and
// condition variable. Each request gets the next generation number; the worker takes the newest
// with wait_request, can poll superseded while it works, and calls finish, which releases
// wait_done callers up to that generation.
uint64_t StreamSwitch::request(StreamRequest flags) {
  std::lock_guard lk(mu_);
  requested_ += 1;
  if (flags.stream) stream_generation_ = requested_;
  pending_stream_ |= flags.stream;
  pending_rebuild_ |= flags.rebuild;
  pending_display_ |= flags.display;
  cv_.notify_all();
  return requested_;
}

uint64_t StreamSwitch::generation() const {
  std::lock_guard lk(mu_);
  return requested_;
}

std::optional<TakenRequest> StreamSwitch::wait_request() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || requested_ > handled_; });
  if (closed_) return std::nullopt;
  // Requests 3, 4 and 5 made during work come out as one, numbered 5, with their flags ORed.
  // handled_ stays behind until finish, so pending() remains true meanwhile.
  TakenRequest taken{requested_, {pending_stream_, pending_rebuild_, pending_display_}};
  pending_stream_ = pending_rebuild_ = pending_display_ = false;
  return taken;
}

bool StreamSwitch::superseded(uint64_t generation) const {
  std::lock_guard lk(mu_);
  // Only stream requests supersede: a display-only request 4 leaves work on 3 current.
  return closed_ || stream_generation_ > generation;
}

void StreamSwitch::finish(uint64_t generation, std::optional<StreamOutcome> outcome) {
  std::lock_guard lk(mu_);
  if (generation > handled_) handled_ = generation;
  // Without an outcome the previous result stands, and wait_done reports that one.
  if (outcome) last_ok_ = *outcome == StreamOutcome::ok;
  cv_.notify_all();
}

void StreamSwitch::put_back(StreamRequest flags) {
  std::lock_guard lk(mu_);
  pending_stream_ |= flags.stream;
  pending_rebuild_ |= flags.rebuild;
  pending_display_ |= flags.display;
}

bool StreamSwitch::wait_done(uint64_t generation) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || handled_ >= generation; });
  return handled_ >= generation && last_ok_;
}

bool StreamSwitch::pending() const {
  std::lock_guard lk(mu_);
  return requested_ > handled_;
}

void StreamSwitch::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace varopane::host
