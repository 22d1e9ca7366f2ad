// The real and virtual clocks: sleeps that end on time, on advance() and on cancellation.
#include "base/clock.h"

#include <gtest/gtest.h>

#include "base/async.h"

using namespace std::chrono_literals;

namespace varo {
namespace {

// The clock is held by reference, so it has to outlive the coroutine. The time is read only after
// the sleep, so the result shows when the wake happened.
awaitable<Clock::time_point> sleep_then_now(Clock& clock, Clock::duration d) {
  co_await clock.sleep_for(d);
  co_return clock.now();
}

awaitable<void> sleep_then_report(Clock& clock, Clock::duration d, Channel<int> out, int label) {
  co_await clock.sleep_for(d);
  out.try_send(label);
}

TEST(VirtualClock, TimeoutFiresOnlyWhenTimeIsAdvancedToIt) {
  Runtime rt(2);
  VirtualClock vc;
  const auto start = vc.now();
  auto task = spawn(rt.executor(), sleep_then_now(vc, 60s));
  // The task must be asleep before time moves. Otherwise its 60 seconds would be counted from a
  // later start, and the deadline checked below would differ.
  ASSERT_TRUE(vc.wait_for_sleepers(1));
  EXPECT_EQ(vc.next_deadline(), start + 60s);

  EXPECT_EQ(vc.advance(59s), 0u);
  EXPECT_EQ(vc.sleeper_count(), 1u);
  // One second is still missing, so the task must stay suspended; the short real wait gives a
  // wrong wake time to show itself.
  EXPECT_FALSE(task.join_blocking_for(20ms));

  EXPECT_EQ(vc.advance(1s), 1u);
  ASSERT_TRUE(task.join_blocking_for(10s));
  auto woke_at = task.take_result();
  ASSERT_TRUE(woke_at.ok());
  EXPECT_EQ(*woke_at, start + 60s);
  EXPECT_EQ(vc.sleeper_count(), 0u);
  // A fresh clock gives the starting wall time, so the difference is the 59 s and 1 s advanced
  // above.
  EXPECT_EQ(vc.wall_now() - VirtualClock().wall_now(), 60s);
}

TEST(VirtualClock, WakesDueSleepersInDeadlineOrderAndLeavesTheRest) {
  Runtime rt(1);  // one thread, so the order of posting is the order of running
  VirtualClock vc;
  Channel<int> woke;
  std::vector<Task<void>> tasks;
  // The label is ten times the seconds plus the position in the list: 300, 101, 202 and 103. That
  // tells the two 10 s sleepers apart.
  for (int seconds : {30, 10, 20, 10})
    tasks.push_back(spawn(rt.executor(), sleep_then_report(vc, std::chrono::seconds(seconds),
                                                           woke, seconds * 10 + int(tasks.size()))));
  ASSERT_TRUE(vc.wait_for_sleepers(4));

  EXPECT_EQ(vc.advance(15s), 2u);
  EXPECT_EQ(woke.receive_blocking_for(10s), 101);  // equal deadlines: order of going to sleep
  EXPECT_EQ(woke.receive_blocking_for(10s), 103);
  EXPECT_EQ(vc.sleeper_count(), 2u);

  EXPECT_EQ(vc.advance_to(vc.now() - 5s), 0u);  // time never goes back
  // Time stands at 15 s, so this reaches 60 s and wakes the sleepers due at 20 s and 30 s, in that
  // order.
  EXPECT_EQ(vc.advance(45s), 2u);
  EXPECT_EQ(woke.receive_blocking_for(10s), 202);
  EXPECT_EQ(woke.receive_blocking_for(10s), 300);
}

TEST(VirtualClock, PastDeadlineAndCancelledSleeps) {
  Runtime rt(2);
  VirtualClock vc;
  // A deadline already passed resumes without any advance.
  EXPECT_EQ(rt.block_on(sleep_then_now(vc, 0s)), vc.now());
  EXPECT_EQ(rt.block_on([](VirtualClock& c) -> awaitable<int> {
              co_await c.sleep_until(c.now() - 1h);
              co_return 1;
            }(vc)),
            1);

  // A sleep that loses a race leaves the clock at once.
  Channel<int> ch;
  // The clock and channel come in as parameters because the lambda object is gone after this
  // statement, while parameters live in the coroutine's frame.
  auto racer = spawn(rt.executor(), [](VirtualClock& c, Channel<int> ch) -> awaitable<size_t> {
    auto r = co_await race(c.sleep_for(60s), ch.receive());
    co_return r.index();
  }(vc, ch));
  // The sleep has to be registered before the value is sent, or the count of 0 below would prove
  // nothing about its removal.
  ASSERT_TRUE(vc.wait_for_sleepers(1));
  ch.try_send(7);
  ASSERT_TRUE(racer.join_blocking_for(10s));
  EXPECT_EQ(*racer.take_result(), 1u);
  EXPECT_EQ(vc.sleeper_count(), 0u);
}

TEST(VirtualClock, CoroutineCanWaitForSleepersToPark) {
  Runtime rt(2);
  VirtualClock vc;
  auto watcher = spawn(rt.executor(), vc.sleepers_parked(2));
  auto a = spawn(rt.executor(), vc.sleep_for(10s));
  // Only one sleeper has parked, and the watcher waits for two.
  EXPECT_FALSE(watcher.join_blocking_for(20ms));
  auto b = spawn(rt.executor(), vc.sleep_for(10s));
  EXPECT_TRUE(watcher.join_blocking_for(10s));
  vc.advance(10s);
  EXPECT_TRUE(a.join_blocking_for(10s));
  EXPECT_TRUE(b.join_blocking_for(10s));
  EXPECT_TRUE(a.take_result().ok());
}

TEST(RealClock, ShortSleepEndsAndLosesRaceToReadyValue) {
  Runtime rt(2);
  Clock& clock = real_clock();
  auto before = clock.now();
  rt.block_on(clock.sleep_for(2ms));
  EXPECT_GE(clock.now() - before, 2ms);

  Channel<int> ch;
  // The value is queued before the race starts, so the 10 s sleep need not run out.
  ch.try_send(3);
  auto r = rt.block_on(race(clock.sleep_for(10s), ch.receive()));
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), 3);
}

}  // namespace
}  // namespace varo
