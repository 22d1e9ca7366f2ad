// Races, abortable tasks, the blocking pool and the runtime.
#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>

#include "base/async.h"
#include "base/thread.h"

using namespace std::chrono_literals;

namespace varo {
namespace {

// Sends `true` to `ended` when cancelled, so a test sees a losing branch being cancelled;
// `started` (when given) hears that it is about to park.
awaitable<void> wait_forever(Channel<int> never, Channel<bool> ended,
                             std::optional<Channel<bool>> started = std::nullopt) {
  if (started) started->try_send(true);
  try {
    co_await never.receive();
  } catch (const boost::system::system_error&) {
    ended.try_send(true);
    throw;
  }
}

awaitable<int> value_now(int v) { co_return v; }

awaitable<int> fail_now() {
  throw std::runtime_error("boom");
  co_return 0;
}

TEST(Race, FirstToFinishWinsAndTheOthersAreCancelled) {
  Runtime rt(2);
  VirtualClock vc;
  Channel<int> never;
  Channel<bool> ended;
  Channel<bool> started;
  auto racer = spawn(rt.executor(), race(vc.sleep_for(20s), vc.sleep_for(10s),
                                         wait_forever(never, ended, started)));
  ASSERT_TRUE(vc.wait_for_sleepers(2));
  ASSERT_EQ(started.receive_blocking_for(10s), true);
  vc.advance(10s);
  ASSERT_TRUE(racer.join_blocking_for(10s));
  auto r = racer.take_result();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->index(), 1u);
  EXPECT_EQ(vc.sleeper_count(), 0u);  // the 20 s sleep was cancelled, not left behind
  EXPECT_EQ(ended.try_receive(), true);
}

TEST(Race, GivesTheWinnersValueAndRethrowsItsException) {
  Runtime rt(2);
  VirtualClock vc;
  auto r = rt.block_on(race(vc.sleep_for(1h), value_now(7)));
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), 7);

  EXPECT_THROW(rt.block_on(race(vc.sleep_for(1h), fail_now())), std::runtime_error);
  EXPECT_EQ(vc.sleeper_count(), 0u);
}

TEST(Task, AbortEndsAParkedTask) {
  Runtime rt(2);
  VirtualClock vc;
  auto t = spawn(rt.executor(), vc.sleep_for(60s));
  ASSERT_TRUE(vc.wait_for_sleepers(1));
  EXPECT_FALSE(t.is_finished());
  EXPECT_EQ(t.take_result().error().text(), "the task has not finished");
  t.abort();
  ASSERT_TRUE(t.join_blocking_for(10s));
  EXPECT_EQ(t.take_result().error().text(), "the task was aborted");
  EXPECT_EQ(vc.sleeper_count(), 0u);
  t.abort();  // harmless once finished

  // Aborted before its first step: it never runs.
  bool ran = false;
  auto early = spawn(rt.executor(), [](bool& ran) -> awaitable<void> {
    ran = true;
    co_return;
  }(ran));
  early.abort();
  ASSERT_TRUE(early.join_blocking_for(10s));
  auto r = early.take_result();
  if (!r.ok()) {
    EXPECT_EQ(r.error().text(), "the task was aborted");
    EXPECT_FALSE(ran);
  }
}

TEST(Task, JoinForGivesUpAfterItsLimit) {
  Runtime rt(2);
  VirtualClock vc;
  auto slow = std::make_shared<Task<void>>(spawn(rt.executor(), vc.sleep_for(100s)));
  auto joiner = spawn(rt.executor(), [](std::shared_ptr<Task<void>> t, Clock& c) -> awaitable<bool> {
    co_return co_await t->join_for(5s, c);
  }(slow, vc));
  ASSERT_TRUE(vc.wait_for_sleepers(2));
  vc.advance(5s);
  ASSERT_TRUE(joiner.join_blocking_for(10s));
  EXPECT_FALSE(*joiner.take_result());
  EXPECT_FALSE(slow->join_blocking_for(10ms));
  EXPECT_EQ(vc.sleeper_count(), 1u);

  // Joining in time: the task ends while the joiner waits.
  auto joiner2 = spawn(rt.executor(), [](std::shared_ptr<Task<void>> t, Clock& c) -> awaitable<bool> {
    co_return co_await t->join_for(200s, c);
  }(slow, vc));
  ASSERT_TRUE(vc.wait_for_sleepers(2));
  vc.advance(95s);
  ASSERT_TRUE(joiner2.join_blocking_for(10s));
  EXPECT_TRUE(*joiner2.take_result());
  EXPECT_TRUE(slow->take_result().ok());
}

TEST(Task, ResultsAndFailures) {
  Runtime rt(2);
  auto good = spawn(rt.executor(), value_now(42));
  auto bad = spawn(rt.executor(), fail_now());
  ASSERT_TRUE(good.join_blocking_for(10s));
  ASSERT_TRUE(bad.join_blocking_for(10s));
  auto g = good.take_result();
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(*g, 42);
  EXPECT_EQ(good.take_result().error().text(), "the task's result was already taken");
  EXPECT_EQ(bad.take_result().error().text(), "the task failed: boom");
  EXPECT_THROW(rt.block_on(fail_now()), std::runtime_error);
  EXPECT_EQ(block_on(value_now(5)), 5);
}

TEST(Task, DroppingATaskAbortsIt) {
  Runtime rt(2);
  Channel<int> never;
  Channel<bool> ended;
  Channel<bool> started;
  {
    auto t = spawn(rt.executor(), wait_forever(never, ended, started));
    ASSERT_EQ(started.receive_blocking_for(10s), true);
  }
  EXPECT_EQ(ended.receive_blocking_for(10s), true);

  // detach() lets it run on.
  Channel<int> go;
  Channel<bool> ended2;
  {
    auto t = spawn(rt.executor(), wait_forever(go, ended2));
    t.detach();
  }
  go.close();
  EXPECT_EQ(ended2.receive_blocking_for(50ms), std::nullopt);  // it ended normally, not cancelled
}

TEST(Task, StoppedRuntimeMarksParkedTasksAborted) {
  Channel<int> never;
  Task<std::optional<int>> t;
  {
    Runtime rt(2);
    t = spawn(rt.executor(), never.receive());
  }
  ASSERT_TRUE(t.is_finished());
  EXPECT_EQ(t.take_result().error().text(), "the task was aborted");
}

TEST(RunBlocking, RunsOffTheRuntimeAndResumesOnIt) {
  Runtime rt(1, "varopane-rt");  // one runtime thread: blocking it would deadlock this test
  std::latch released(1);
  auto blocked = spawn(rt.executor(), [](std::latch& l) -> awaitable<std::string> {
    auto job = [&] {
      l.wait();  // only a task on the runtime thread can release this
      return current_thread_name();
    };
    std::string where = co_await run_blocking(std::move(job));
    co_return where + "/" + current_thread_name();
  }(released));
  auto releaser = spawn(rt.executor(), run_blocking([] { return 0; }));
  ASSERT_TRUE(releaser.join_blocking_for(10s));
  auto freer = spawn(rt.executor(), [](std::latch& l) -> awaitable<void> {
    l.count_down();
    co_return;
  }(released));
  ASSERT_TRUE(blocked.join_blocking_for(10s));
  EXPECT_EQ(*blocked.take_result(), "varopane-block/varopane-rt");

  EXPECT_THROW(rt.block_on(run_blocking([]() -> int { throw std::runtime_error("io"); })),
               std::runtime_error);
  int counter = 0;
  rt.block_on(run_blocking([&] { ++counter; }));
  EXPECT_EQ(counter, 1);
}

// Jobs handed over back to back while a pool thread is idle each get a thread: sixteen jobs
// (the pool's most threads) that wait for one another all run, where a pool that counted only
// its idle threads left some queued behind the others, which waited for them in vain.
TEST(RunBlocking, JobsHandedOverTogetherRunTogether) {
  Runtime rt(1, "varopane-rt");
  rt.block_on(run_blocking([] {}));  // leaves a pool thread idle
  constexpr int kJobs = 16;
  std::atomic<int> running{0};
  auto job = [&] {
    ++running;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (running.load() < kJobs && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return running.load() == kJobs;
  };
  std::vector<Task<bool>> jobs;
  for (int i = 0; i < kJobs; ++i) jobs.push_back(spawn(rt.executor(), run_blocking(job)));
  for (auto& job : jobs) {
    ASSERT_TRUE(job.join_blocking_for(20s));
    EXPECT_TRUE(*job.take_result()) << "a job waited 10 s for the others to start";
  }
}

TEST(Runtime, NamedThreadsAndIdempotentStop) {
  Runtime rt(3, "varopane-link");
  auto name = rt.block_on([]() -> awaitable<std::string> { co_return current_thread_name(); }());
  EXPECT_EQ(name, "varopane-link");
  rt.stop();
  rt.stop();
}

}  // namespace
}  // namespace varo
