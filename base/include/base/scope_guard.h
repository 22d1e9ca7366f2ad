// Runs a function when a scope is left, however it is left (return, exception, a failed
// ASSERT in a test), unless dismissed first.
//
//   pattern::set_noise(true);
//   varo::ScopeGuard restore([] { pattern::set_noise(false); });
#pragma once

#include <utility>

namespace varo {

template <class F>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(F fn) : fn_(std::move(fn)) {}
  ~ScopeGuard() {
    if (armed_) fn_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  // The function will not run.
  void dismiss() { armed_ = false; }
  // Runs the function now, once.
  void run_now() {
    if (!armed_) return;
    armed_ = false;
    fn_();
  }

 private:
  F fn_;
  bool armed_ = true;
};

}  // namespace varo
