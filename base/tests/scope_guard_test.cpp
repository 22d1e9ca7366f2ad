// The scope guard runs its function once on every way out of a scope, and not when dismissed.
#include "base/scope_guard.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace varo {
namespace {

TEST(ScopeGuard, RunsOnceOnEveryWayOut) {
  int runs = 0;
  auto leave_early = [&](bool early) {
    ScopeGuard g([&] { ++runs; });
    if (early) return;
  };
  leave_early(true);
  leave_early(false);
  EXPECT_EQ(runs, 2);
  try {
    ScopeGuard g([&] { ++runs; });
    throw std::runtime_error("out");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 3);
  {
    ScopeGuard g([&] { ++runs; });
    g.run_now();
    EXPECT_EQ(runs, 4);
    g.run_now();
  }
  EXPECT_EQ(runs, 4) << "run_now runs it once, and the end of the scope not again";
  {
    ScopeGuard g([&] { ++runs; });
    g.dismiss();
  }
  EXPECT_EQ(runs, 4);
}

}  // namespace
}  // namespace varo
