// The simulated power API.
#include "platform/system/power.h"

namespace varoplatform {

// Records the execution states it accepts and keeps one suspend notice, which raise() calls with
// an event of the test's choosing. Both requests can be made to fail beforehand.
bool SimPowerApi::set_execution_state(uint32_t state) {
  std::lock_guard lock(mu_);
  if (refuse_states_) return false;
  states_.push_back(state);
  return true;
}

varo::Status SimPowerApi::watch_suspend(std::function<void(uint32_t)> notice) {
  std::lock_guard lock(mu_);
  if (!refuse_watching_.empty()) return varo::fail(refuse_watching_);
  // A later watch replaces the earlier notice; a refused one leaves it in place.
  notice_ = std::move(notice);
  return varo::ok();
}

std::vector<uint32_t> SimPowerApi::states() const {
  std::lock_guard lock(mu_);
  return states_;
}

bool SimPowerApi::raise(uint32_t event) {
  std::function<void(uint32_t)> notice;
  {
    // The notice is copied under the lock but called after its release, so it can call back into
    // this object without a deadlock.
    std::lock_guard lock(mu_);
    notice = notice_;
  }
  if (!notice) return false;
  notice(event);
  return true;
}

void SimPowerApi::refuse_states(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_states_ = refuse;
}

void SimPowerApi::refuse_watching(std::string why) {
  std::lock_guard lock(mu_);
  refuse_watching_ = std::move(why);
}

}  // namespace varoplatform
