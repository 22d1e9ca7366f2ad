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

#include <latch>
#include <stdexcept>
#include <string>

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

}  // namespace
}  // namespace varo
