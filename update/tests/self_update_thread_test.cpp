// The self-update thread's rhythm on an injected clock: a pass at once, the next after 6 hours
// or as soon as the clock was set back, and failures shown as the status.
#include <gtest/gtest.h>

#include "update/self_update_thread.h"

namespace {

using namespace std::chrono;

struct FakeClock {
  system_clock::time_point t = system_clock::time_point(hours(500000));
  int sleeps = 0;
  std::function<void(FakeClock&)> on_sleep;  // a test's change of the clock during a sleep
  varopane::update::feed::LoopClock clock() {
    return {[this] { return t; }, [this](seconds s) {
              ++sleeps;
              t += s;
              if (on_sleep) on_sleep(*this);
            }};
  }
};

TEST(SelfUpdateThread, FirstPassAtOnceThenEverySixHours) {
  FakeClock fake;
  varopane::update::feed::SelfUpdate shared;
  std::vector<int> sleeps_before_pass;
  varopane::update::feed::update_loop(
      shared,
      [&](std::optional<std::uint64_t>&) -> varo::Result<bool> {
        sleeps_before_pass.push_back(fake.sleeps);
        return sleeps_before_pass.size() == 3;
      },
      fake.clock());
  // A minute a look: 360 looks make 6 hours.
  EXPECT_EQ(sleeps_before_pass, (std::vector<int>{0, 360, 720}));
}

TEST(SelfUpdateThread, ClockSetBackStartsThePassWithinAMinute) {
  FakeClock fake;
  fake.on_sleep = [](FakeClock& c) {
    if (c.sleeps == 10) c.t -= hours(1);
  };
  varopane::update::feed::SelfUpdate shared;
  std::vector<int> sleeps_before_pass;
  varopane::update::feed::update_loop(
      shared,
      [&](std::optional<std::uint64_t>&) -> varo::Result<bool> {
        sleeps_before_pass.push_back(fake.sleeps);
        return sleeps_before_pass.size() == 2;
      },
      fake.clock());
  EXPECT_EQ(sleeps_before_pass, (std::vector<int>{0, 10}));
}

TEST(SelfUpdateThread, FailuresBecomeTheStatusAndTheFailedBuildIsKept) {
  FakeClock fake;
  varopane::update::feed::SelfUpdate shared;
  int passes = 0;
  std::optional<std::string> status_in_third;
  varopane::update::feed::update_loop(
      shared,
      [&](std::optional<std::uint64_t>& failed_build) -> varo::Result<bool> {
        ++passes;
        if (passes == 1) {
          failed_build = 13;
          return varo::fail(varo::Error("its SHA-256 is not the manifest's").context("Varo Pane 0.3.0 was not installed"));
        }
        if (passes == 2) {
          EXPECT_EQ(failed_build, 13u);  // kept across passes
          return false;                  // the same build again: silent, the status stays
        }
        auto line = varopane::update::feed::status_line(shared);
        if (line) status_in_third = line->text;
        return true;
      },
      fake.clock());
  EXPECT_EQ(status_in_third, "Varo Pane 0.3.0 was not installed: its SHA-256 is not the manifest's");
}

}  // namespace
