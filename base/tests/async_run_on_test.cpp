// Running a coroutine's body on another executor with run_on: where each part runs, values and
// failures on the way back, and cancellation that meets the body's end or outlives its context.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/async.h"
#include "base/thread.h"

using namespace std::chrono_literals;

namespace varo {
namespace {

awaitable<std::string> thread_name_now() { co_return current_thread_name(); }

awaitable<int> fail_now() {
  throw std::runtime_error("boom");
  co_return 0;
}

awaitable<std::string> hop_and_come_back(Executor there) {
  auto body = thread_name_now();
  std::string far = co_await run_on(std::move(there), std::move(body));
  co_return far + "/" + current_thread_name();
}

awaitable<int> hop_to_failure(Executor there) {
  auto body = fail_now();
  co_return co_await run_on(std::move(there), std::move(body));
}

// Says on `started` that it is about to wait, and on `ended` whether its wait was cancelled.
awaitable<std::optional<int>> receive_and_report(Channel<int> ch, Channel<bool> started, Channel<bool> ended) {
  started.try_send(true);
  try {
    auto v = co_await ch.receive();
    ended.try_send(false);
    co_return v;
  } catch (const boost::system::system_error&) {
    ended.try_send(true);
    throw;
  }
}

awaitable<std::optional<int>> receive_there_and_report(Executor there, Channel<int> ch, Channel<bool> started,
                                                       Channel<bool> ended) {
  auto body = receive_and_report(ch, started, ended);
  co_return co_await run_on(std::move(there), std::move(body));
}

TEST(RunOn, BodyRunsThereAndTheCallerResumesAtHome) {
  Runtime home(1, "varopane-home");
  Runtime far(1, "varopane-far");
  EXPECT_EQ(home.block_on(hop_and_come_back(far.executor())), "varopane-far/varopane-home");
  EXPECT_THROW(home.block_on(hop_to_failure(far.executor())), std::runtime_error);
}

TEST(RunOn, CancellingTheCallerCancelsTheBody) {
  Runtime rt(2);
  auto there = boost::asio::make_strand(rt.executor());
  Channel<int> never;
  Channel<bool> started;
  Channel<bool> ended;
  auto t = spawn(rt.executor(), receive_there_and_report(there, never, started, ended));
  ASSERT_EQ(started.receive_blocking_for(10s), true);
  t.abort();
  ASSERT_TRUE(t.join_blocking_for(10s));
  EXPECT_EQ(t.take_result().error().text(), "the task was aborted");
  EXPECT_EQ(ended.try_receive(), true);  // the body had ended before the caller did
}

awaitable<int> seven_when_released(std::latch& started, std::latch& release) {
  // A turn of its own on its strand, not one nested in the caller's.
  auto ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
  started.count_down();
  release.wait();  // holds the body's strand busy on its thread
  co_return 7;
}

awaitable<int> hop_to_seven(Executor there, std::latch& started, std::latch& release) {
  auto body = seven_when_released(started, release);
  co_return co_await run_on(std::move(there), std::move(body));
}

// The caller is cancelled while its body is busy finishing on another thread, so the forwarded
// cancellation reaches the body's strand only after the body has ended and the caller has
// resumed and gone. It must find nothing left to cancel, and the body's value must arrive.
TEST(RunOn, CancellationThatArrivesAfterTheBodyEndedIsHarmless) {
  Runtime rt(2);
  auto home = boost::asio::make_strand(rt.executor());
  auto there = boost::asio::make_strand(rt.executor());
  std::latch started(1), release(1), cancelled(1);
  boost::asio::cancellation_signal cancel;  // used on `home` only
  auto [tx, rx] = Oneshot<std::pair<std::exception_ptr, int>>::make();
  auto report = [tx = std::move(tx)](std::exception_ptr e, int v) mutable { tx.send({e, v}); };
  auto caller = hop_to_seven(there, started, release);
  boost::asio::co_spawn(home, std::move(caller), boost::asio::bind_cancellation_slot(cancel.slot(), std::move(report)));
  started.wait();
  boost::asio::post(home, [&] {
    cancel.emit(boost::asio::cancellation_type::terminal);
    cancelled.count_down();
  });
  cancelled.wait();
  release.count_down();
  auto end = rx.receive_blocking_for(10s);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->first, nullptr);
  EXPECT_EQ(end->second, 7);  // the value the body made is handed on, not lost
}

// The body's context stops while the body is parked: the caller hears "aborted" instead of
// waiting for ever.
TEST(RunOn, BodyWhoseContextStopsEndsTheCallerAsAborted) {
  Runtime home(1);
  Channel<int> never;
  Channel<bool> started;
  Channel<bool> ended;
  Task<std::optional<int>> t;
  {
    Runtime far(1);
    auto there = boost::asio::make_strand(far.executor());
    t = spawn(home.executor(), receive_there_and_report(there, never, started, ended));
    ASSERT_EQ(started.receive_blocking_for(10s), true);
  }
  ASSERT_TRUE(t.join_blocking_for(10s));
  EXPECT_EQ(t.take_result().error().text(), "the task was aborted");
}

// How a body on a context that is about to go away ends, after it has said that it started.
enum class BodyEnd { Returns, Parks, Yields, HopsBack };

awaitable<int> body_that(BodyEnd end, std::atomic<bool>& started, Executor home, Channel<int> never) {
  started = true;
  switch (end) {
    case BodyEnd::Returns:
      break;
    case BodyEnd::Parks: {
      auto v = co_await never.receive();
      co_return v.value_or(0);
    }
    case BodyEnd::Yields:
      for (int i = 0; i < 3; ++i) {
        auto ex = co_await boost::asio::this_coro::executor;
        co_await boost::asio::post(ex, boost::asio::use_awaitable);
      }
      break;
    case BodyEnd::HopsBack: {
      // Its own hop, whose caller's context (this one) goes away while the body runs at home.
      auto back = thread_name_now();
      co_await run_on(std::move(home), std::move(back));
      break;
    }
  }
  co_return 1;
}

awaitable<int> hop_to(Executor there, awaitable<int> body) {
  co_return co_await run_on(std::move(there), std::move(body));
}

// The body's context is destroyed at many points of a hop: while the caller is still handing
// the body over, while the body runs or is parked, while its end is on its way back, after the
// caller went on, and while a cancellation of the caller is on its way to the body. Under the
// sanitizers nothing of that context may be touched after it is gone, and the caller always
// ends, with the body's value or as aborted.
TEST(RunOn, ContextThatGoesAwayAtAnyStepOfAHopIsNeverTouchedAfterwards) {
  Runtime home(1, "varopane-home");
  constexpr int kRounds = 3000;
  constexpr BodyEnd kEnds[] = {BodyEnd::Returns, BodyEnd::Parks, BodyEnd::Yields, BodyEnd::HopsBack};
  int values = 0, aborted = 0;
  for (int round = 0; round < kRounds; ++round) {
    const BodyEnd end = kEnds[round % 4];
    const bool on_strand = round / 4 % 2 == 0;
    const bool cancel = round / 8 % 3 == 0;
    Channel<int> never;
    std::atomic<bool> started = false;
    Task<int> t;
    {
      auto far = std::make_unique<Runtime>(1, "varopane-far");
      Executor there = far->executor();
      if (on_strand) there = boost::asio::make_strand(there);
      auto body = body_that(end, started, home.executor(), never);
      t = spawn(home.executor(), hop_to(std::move(there), std::move(body)));
      while (!started) std::this_thread::yield();
      // A different point in the hop each round.
      for (volatile int spin = round * 7919 % 3000; spin > 0;) spin = spin - 1;
      if (cancel) t.abort();
      far.reset();
    }
    ASSERT_TRUE(t.join_blocking_for(30s)) << "round " << round;
    auto result = t.take_result();
    if (result) {
      EXPECT_EQ(*result, 1) << "round " << round;
      EXPECT_NE(end, BodyEnd::Parks) << "round " << round;
      ++values;
    } else {
      EXPECT_EQ(result.error().text(), "the task was aborted") << "round " << round;
      ++aborted;
    }
  }
  // Both ends were met: some bodies' values came back, some callers heard of the loss.
  EXPECT_GT(values, 0);
  EXPECT_GT(aborted, 0);
}

// Holds one thread still right after it has queued a function on the body's context from
// outside, as a preemption there would: long enough for that context to be destroyed if
// nothing kept it. Then it notes whether the context did go meanwhile.
struct Stall {
  // Longer than a destruction of the far context takes on any machine the suite runs on.
  static constexpr auto kHold = 500ms;
  std::thread::id thread;
  std::atomic<bool> armed = false;
  std::atomic<bool> holding = false;
  std::atomic<bool> gone = false;
  std::atomic<bool> went_while_held = false;

  void hold() {
    holding = true;
    const auto until = std::chrono::steady_clock::now() + kHold;
    while (!gone && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    went_while_held = gone.load();
  }
};

// The far context's executor, with a Stall after each function queued by the stalled thread.
struct StallingExecutor {
  Executor inner;
  std::shared_ptr<Stall> stall;

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return boost::asio::query(inner, boost::asio::execution::context);
  }
  static constexpr auto query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  StallingExecutor require(boost::asio::execution::blocking_t::never_t) const { return *this; }
  template <class F>
  void execute(F f) const {
    boost::asio::require(inner, boost::asio::execution::blocking.never).execute(std::move(f));
    if (std::this_thread::get_id() == stall->thread && stall->armed.exchange(false)) stall->hold();
  }
  friend bool operator==(const StallingExecutor& a, const StallingExecutor& b) noexcept {
    return a.inner == b.inner && a.stall == b.stall;
  }
};

awaitable<void> note_thread(std::shared_ptr<Stall> stall) {
  stall->thread = std::this_thread::get_id();
  co_return;
}

awaitable<int> start_and_park(std::atomic<bool>& started, Channel<int> never) {
  started = true;
  auto v = co_await never.receive();
  co_return v.value_or(0);
}

// Each way a thread outside the body's context posts into it: the start of a hop, a forwarded
// cancellation, the start of a task and its abort. The thread is held just after its post; the
// body starts and says so, and the far context is destroyed meanwhile. That destruction must
// wait until the held thread has let go of the context's executors, and the caller still ends.
TEST(RunOn, ContextWaitsToGoAwayUntilAThreadPostingIntoItHasLetGo) {
  enum class Post { HopStart, HopCancel, TaskStart, TaskAbort };
  for (Post post : {Post::HopStart, Post::HopCancel, Post::TaskStart, Post::TaskAbort}) {
    SCOPED_TRACE(static_cast<int>(post));
    auto stall = std::make_shared<Stall>();
    Runtime home(1, "varopane-home");
    const bool from_home = post == Post::HopStart || post == Post::HopCancel;
    if (from_home) home.block_on(note_thread(stall));
    else stall->thread = std::this_thread::get_id();
    stall->armed = post != Post::HopCancel && post != Post::TaskAbort;
    Channel<int> never;
    std::atomic<bool> started = false;
    auto far = std::make_unique<Runtime>(1, "varopane-far");
    // A hop's caller hands its executor over; a task's spawner keeps its own, so that one is
    // the context's plain executor, whose copies never touch the context, and the task's strand
    // is the one whose last copy must not be dropped outside it.
    Executor there = StallingExecutor{far->executor(), stall};
    if (from_home) there = StallingExecutor{boost::asio::make_strand(far->executor()), stall};
    auto body = start_and_park(started, never);
    // The destroyer waits until the body has started and the stalled thread is held.
    std::thread destroyer([&] {
      while (!started || !stall->holding) std::this_thread::yield();
      far.reset();
      stall->gone = true;
    });
    Task<int> t;
    if (from_home) {
      t = spawn(home.executor(), hop_to(std::move(there), std::move(body)));
    } else {
      t = spawn(there, std::move(body));
    }
    while (!started) std::this_thread::yield();
    if (post == Post::HopCancel) {
      stall->armed = true;
      t.abort();  // forwarded from home to the far body
    } else if (post == Post::TaskAbort) {
      // The task's strand queues the abort on the context only while it is idle: once the
      // step that said "started" is over, which a turn of the far thread after it shows.
      std::atomic<bool> idle = false;
      boost::asio::post(far->executor(), [&] { idle = true; });
      while (!idle) std::this_thread::yield();
      stall->armed = true;
      t.abort();  // posted from here to the task's strand
    }
    ASSERT_TRUE(t.join_blocking_for(30s));
    destroyer.join();
    EXPECT_FALSE(stall->went_while_held) << "the far context went away under a thread posting into it";
    EXPECT_EQ(t.take_result().error().text(), "the task was aborted");
  }
}

}  // namespace
}  // namespace varo
