// The simulated screen locker: scripted answers, recorded requests.
#include "platform/system/screen_locker.h"

namespace varoplatform {

// Plays a screen locker whose failures and states are set in advance. A lock request that succeeds
// sets one flag shared by both kinds of request, and locked_state() answers from the scripted
// states first and from that flag once they run out.
varo::Status SimScreenLocker::lock_console_session() {
  std::lock_guard lock(mu_);
  // Recorded before the failure check, so requests() also lists the attempts that failed, in
  // order.
  requests_.push_back("console");
  if (console_failure_) return varo::fail(*console_failure_);
  locked_ = true;
  return varo::ok();
}

varo::Status SimScreenLocker::lock_own_session() {
  std::lock_guard lock(mu_);
  requests_.push_back("own");
  if (own_failure_) return varo::fail(*own_failure_);
  locked_ = true;
  return varo::ok();
}

varo::Result<LockState> SimScreenLocker::locked_state() {
  std::lock_guard lock(mu_);
  ++checks_;
  // Each check uses up one scripted state. With {unlocked, nullopt} scripted, the first check says
  // unlocked, the second fails, and the third reports the flag.
  if (!states_.empty()) {
    auto next = states_.front();
    states_.pop_front();
    if (!next) return varo::fail("the session could not be asked");
    return *next;
  }
  return locked_ ? LockState::locked : LockState::unlocked;
}

void SimScreenLocker::set_console_failure(std::optional<std::string> why) {
  std::lock_guard lock(mu_);
  console_failure_ = std::move(why);
}

void SimScreenLocker::set_own_failure(std::optional<std::string> why) {
  std::lock_guard lock(mu_);
  own_failure_ = std::move(why);
}

void SimScreenLocker::script_states(std::vector<std::optional<LockState>> states) {
  std::lock_guard lock(mu_);
  states_.assign(states.begin(), states.end());
}

std::vector<std::string> SimScreenLocker::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int SimScreenLocker::checks() const {
  std::lock_guard lock(mu_);
  return checks_;
}

}  // namespace varoplatform
