// Channels, watch cells and oneshots: capacity, closing, dropping, waking, cancellation and
// use from plain threads.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "base/async.h"
#include "base/thread.h"
#include "testkit/testkit.h"

using namespace std::chrono_literals;

namespace varo {
namespace {

TEST(Channel, BoundedRefusesWhenFullAndEverythingAfterClose) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.capacity(), 2u);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.try_send(2));
  EXPECT_FALSE(ch.try_send(3));
  EXPECT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch.try_receive(), 1);
  EXPECT_TRUE(ch.try_send(3));

  ch.close();
  EXPECT_TRUE(ch.is_closed());
  EXPECT_FALSE(ch.try_send(4));
  EXPECT_FALSE(ch.send_blocking(4));
  // What was queued before the close is still delivered, then the end.
  Runtime rt(1);
  EXPECT_EQ(rt.block_on(ch.receive()), 2);
  EXPECT_EQ(rt.block_on(ch.receive()), 3);
  EXPECT_EQ(rt.block_on(ch.receive()), std::nullopt);
  EXPECT_EQ(ch.receive_blocking(), std::nullopt);
  EXPECT_FALSE(rt.block_on(ch.send(5)));
}

TEST(Channel, UnboundedTakesEverythingAndDropReleasesValues) {
  auto item = std::make_shared<int>(1);
  {
    Channel<std::shared_ptr<int>> ch;
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(ch.try_send(item));
    EXPECT_EQ(ch.size(), 10000u);
    Channel<std::shared_ptr<int>> copy = ch;  // handles share one queue
    EXPECT_EQ(copy.try_receive(), item);
    EXPECT_EQ(ch.size(), 9999u);
  }
  EXPECT_EQ(item.use_count(), 1);
}

TEST(Channel, SendWaitsForRoomAndCloseWakesWaiters) {
  Runtime rt(2);
  Channel<int> ch(1);
  auto sender = spawn(rt.executor(), [](Channel<int> ch) -> awaitable<int> {
    int sent = 0;
    for (int i = 1; i <= 3; ++i)
      if (co_await ch.send(i)) ++sent;
    co_return sent;
  }(ch));
  ASSERT_TRUE(testkit::wait_until([&] { return ch.size() == 1; }));
  EXPECT_FALSE(sender.is_finished());  // the second send cannot complete while the queue is full
  EXPECT_EQ(ch.receive_blocking(), 1);
  EXPECT_EQ(ch.receive_blocking(), 2);
  EXPECT_EQ(ch.receive_blocking(), 3);
  ASSERT_TRUE(sender.join_blocking_for(10s));
  EXPECT_EQ(*sender.take_result(), 3);

  // A parked receiver and a parked sender both end when the channel closes.
  Channel<int> empty;
  auto receiver = spawn(rt.executor(), empty.receive());
  EXPECT_TRUE(ch.try_send(9));
  auto blocked = spawn(rt.executor(), ch.send(10));
  EXPECT_FALSE(receiver.join_blocking_for(20ms));
  empty.close();
  ch.close();
  ASSERT_TRUE(receiver.join_blocking_for(10s));
  ASSERT_TRUE(blocked.join_blocking_for(10s));
  EXPECT_EQ(*receiver.take_result(), std::nullopt);
  EXPECT_FALSE(*blocked.take_result());
}

TEST(Channel, ProducersOnPlainThreadsDeliverEveryValueOnce) {
  constexpr int producers = 4;
  constexpr int per_producer = 2000;
  Runtime rt(2);
  Channel<int> ch(8);
  auto consumer = spawn(rt.executor(), [](Channel<int> ch) -> awaitable<long> {
    long sum = 0;
    while (auto v = co_await ch.receive()) sum += *v;
    co_return sum;
  }(ch));
  {
    std::vector<NamedThread> threads;
    for (int p = 0; p < producers; ++p)
      threads.emplace_back("varopane-test", [ch, p](std::stop_token) mutable {
        for (int i = 1; i <= per_producer; ++i)
          if (!(p % 2 ? ch.send_blocking(i) : (ch.try_send(i) || ch.send_blocking(i)))) return;
      });
  }
  ch.close();
  ASSERT_TRUE(consumer.join_blocking_for(20s));
  EXPECT_EQ(*consumer.take_result(), long(producers) * per_producer * (per_producer + 1) / 2);
}

TEST(Channel, ReceiveThatLosesARaceLeavesTheValueQueued) {
  // Values arrive while receives race short real timers; every value must come out once,
  // either through a won race or left in the queue.
  constexpr int count = 300;
  Runtime rt(2);
  Channel<int> ch;
  auto consumer = spawn(rt.executor(), [](Channel<int> ch) -> awaitable<long> {
    long sum = 0;
    for (;;) {
      auto r = co_await race(ch.receive(), real_clock().sleep_for(50us));
      if (r.index() == 1) continue;
      auto v = std::get<0>(r);
      if (!v) co_return sum;
      sum += *v;
    }
  }(ch));
  NamedThread producer("varopane-test", [ch](std::stop_token) mutable {
    for (int i = 1; i <= count; ++i) {
      ch.try_send(i);
      if (i % 16 == 0) std::this_thread::yield();
    }
    ch.close();
  });
  producer.join(false);
  ASSERT_TRUE(consumer.join_blocking_for(20s));
  auto sum = consumer.take_result();
  ASSERT_TRUE(sum.ok()) << sum.error().text();
  EXPECT_EQ(*sum, long(count) * (count + 1) / 2);
}

TEST(Channel, QueuedValueSurvivesATimerThatWasAlreadyDue) {
  // A loop that races a tick already due against a receive of a value already queued (a host's
  // main loop, say): whichever wins, the value is handed out or still queued. The receive takes
  // it in its first step, and on a runtime of several threads the due timer may finish on
  // another thread before that step has been counted.
  constexpr int rounds = 3000;
  Runtime rt(4);
  Channel<int> ch;
  auto loop = spawn(rt.executor(), [](Channel<int> ch) -> awaitable<int> {
    int lost = 0;
    for (int i = 0; i < rounds; ++i) {
      ch.try_send(i);
      auto due = real_clock().now() - 1ms;
      auto r = co_await race(real_clock().sleep_until(due), ch.receive());
      if (r.index() == 1) {
        if (std::get<1>(r) != std::optional<int>(i)) ++lost;
      } else if (ch.try_receive() != std::optional<int>(i)) {
        ++lost;
      }
    }
    co_return lost;
  }(ch));
  ASSERT_TRUE(loop.join_blocking_for(60s));
  auto lost = loop.take_result();
  ASSERT_TRUE(lost.ok()) << lost.error().text();
  EXPECT_EQ(*lost, 0);
}

TEST(Channel, WorkerThreadReceivesBlockingUntilClosed) {
  Channel<std::string> ch(4);
  std::vector<std::string> got;
  NamedThread worker("varopane-test", [&](std::stop_token) {
    while (auto s = ch.receive_blocking()) got.push_back(*s);
  });
  for (const char* s : {"a", "b", "c", "d", "e", "f"}) ASSERT_TRUE(ch.send_blocking(s));
  ch.close();
  worker.join(false);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));

  Channel<int> idle;
  EXPECT_EQ(idle.receive_blocking_for(10ms), std::nullopt);
  EXPECT_FALSE(idle.is_closed());
}

// ---- watch ---------------------------------------------------------------------------------

TEST(Watch, ReadersWakeOnlyWhenTheValueChanges) {
  Runtime rt(2);
  Watch<int> cell(0);
  Channel<int> seen;
  // Subscribed before anything changes, so the reader misses nothing.
  auto reader = spawn(rt.executor(), [](Watch<int>::Reader r, Channel<int> seen) -> awaitable<void> {
    while (auto v = co_await r.changed()) seen.try_send(*v);
  }(cell.subscribe(), seen));

  EXPECT_TRUE(cell.set(1));
  EXPECT_EQ(seen.receive_blocking_for(10s), 1);
  EXPECT_FALSE(cell.set(1));  // equal: no wake
  EXPECT_TRUE(cell.set(2));
  EXPECT_EQ(seen.receive_blocking_for(10s), 2);  // had set(1) woken the reader, this were 1
  EXPECT_EQ(cell.version(), 2u);

  cell.close();
  ASSERT_TRUE(reader.join_blocking_for(10s));
  EXPECT_TRUE(reader.take_result().ok());
  EXPECT_FALSE(cell.set(3));
  EXPECT_EQ(cell.get(), 2);
  EXPECT_EQ(seen.try_receive(), std::nullopt);
}

TEST(Watch, ReaderRemembersWhatItHasSeen) {
  Runtime rt(1);
  Watch<std::string> cell("a");
  auto r = cell.subscribe();
  EXPECT_FALSE(r.has_changed());
  cell.set("b");
  cell.set("c");
  EXPECT_TRUE(r.has_changed());
  // Changes in between coalesce: the reader gets the latest value at once.
  EXPECT_EQ(rt.block_on(r.changed()), "c");
  EXPECT_FALSE(r.has_changed());

  // A change made just before the close is still handed out, then the end.
  cell.set("d");
  cell.close();
  EXPECT_EQ(rt.block_on(r.changed()), "d");
  EXPECT_EQ(rt.block_on(r.changed()), std::nullopt);
  EXPECT_EQ(rt.block_on(cell.changed()), std::nullopt);
}

TEST(Watch, ChangedOnTheCellWaitsForTheNextChange) {
  Runtime rt(2);
  Watch<int> cell(5);
  cell.set(6);  // before the wait: not reported
  auto waiter = spawn(rt.executor(), cell.changed());
  EXPECT_FALSE(waiter.join_blocking_for(20ms));
  cell.set(7);
  ASSERT_TRUE(waiter.join_blocking_for(10s));
  EXPECT_EQ(*waiter.take_result(), 7);
}

// ---- oneshot -------------------------------------------------------------------------------

TEST(Oneshot, DeliversOnceAndReportsADroppedEnd) {
  Runtime rt(2);
  {
    auto [tx, rx] = Oneshot<int>::make();
    auto receiver = spawn(rt.executor(), [](Oneshot<int>::Receiver rx) -> awaitable<std::optional<int>> {
      co_return co_await rx.receive();
    }(std::move(rx)));
    EXPECT_TRUE(tx.send(4));
    EXPECT_FALSE(tx.send(5));
    ASSERT_TRUE(receiver.join_blocking_for(10s));
    EXPECT_EQ(*receiver.take_result(), 4);
  }
  {
    // The sender goes away without sending: the parked receiver gets nullopt.
    auto [tx, rx] = Oneshot<int>::make();
    auto receiver = spawn(rt.executor(), [](Oneshot<int>::Receiver rx) -> awaitable<std::optional<int>> {
      co_return co_await rx.receive();
    }(std::move(rx)));
    EXPECT_FALSE(receiver.join_blocking_for(20ms));
    { auto gone = std::move(tx); }
    ASSERT_TRUE(receiver.join_blocking_for(10s));
    EXPECT_EQ(*receiver.take_result(), std::nullopt);
  }
  {
    // The receiver goes away: send reports it.
    auto [tx, rx] = Oneshot<std::string>::make();
    EXPECT_TRUE(tx.is_open());
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.is_open());
    EXPECT_FALSE(tx.send("late"));
  }
  {
    auto [tx, rx] = Oneshot<int>::make();
    EXPECT_EQ(rx.try_receive(), std::nullopt);
    NamedThread t("varopane-test", [tx = std::move(tx)](std::stop_token) mutable { tx.send(8); });
    EXPECT_EQ(rx.receive_blocking_for(10s), 8);
  }
}

}  // namespace
}  // namespace varo
