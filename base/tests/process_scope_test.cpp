// The process's scope: its threads are joined before its pieces end, the last kept first;
// nothing starts once the end has begun; a thread that does not end is left without harm.
#include "base/process_scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread.h"
#include "testkit/testkit.h"

namespace varo {
namespace {

using namespace std::chrono_literals;

struct Journal {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
};

TEST(ProcessScope, JoinsItsThreadsThenEndsThePiecesLastKeptFirst) {
  Journal journal;
  std::string thread_name;
  {
    ProcessScope scope;
    ASSERT_TRUE(ProcessScope::keep("first", [&] { journal.add("first ends"); }));
    ASSERT_TRUE(ProcessScope::start_thread("varopane-waiter", [&] {
      thread_name = current_thread_name();
      // Woken by the end, not by its time.
      const bool slept_through = ProcessScope::sleep_for(60s);
      journal.add(slept_through ? "thread slept through" : "thread saw the end");
    }));
    ASSERT_TRUE(ProcessScope::keep("second", [&] { journal.add("second ends"); }));
    EXPECT_FALSE(ProcessScope::ending());
    scope.end();

    EXPECT_EQ(journal.lines, (std::vector<std::string>{"thread saw the end", "second ends", "first ends"}));
    EXPECT_EQ(thread_name, "varopane-waiter");
    // Once the end has begun nothing new is kept or started, and a second end does nothing.
    EXPECT_TRUE(ProcessScope::ending());
    EXPECT_FALSE(ProcessScope::keep("late", [&] { journal.add("late ends"); }));
    EXPECT_FALSE(ProcessScope::start_thread("varopane-late", [&] { journal.add("late thread"); }));
    EXPECT_FALSE(ProcessScope::sleep_for(60s));
    scope.end();
    EXPECT_EQ(journal.lines.size(), 3u);
  }
  // Without a scope a piece is kept until the exit and its end never runs here.
  EXPECT_FALSE(ProcessScope::ending());
  EXPECT_TRUE(ProcessScope::keep("unscoped", [&] { journal.add("unscoped ends"); }));
  { ProcessScope next; }
  EXPECT_EQ(journal.lines.size(), 3u);
}

TEST(ProcessScope, AThreadThatDoesNotEndIsLeftToTheExitAndThePiecesStillEnd) {
  Journal journal;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> returned{false};
  {
    ProcessScope scope;
    ASSERT_TRUE(ProcessScope::keep("piece", [&] { journal.add("piece ends"); }));
    ASSERT_TRUE(ProcessScope::start_thread("varopane-stuck", [released, &returned] {
      released.wait();
      returned = true;
    }));
    scope.end(50ms);
    EXPECT_EQ(journal.lines, (std::vector<std::string>{"piece ends"}));
    EXPECT_FALSE(returned.load());
  }
  // The thread left behind returns later into what the scope kept of it.
  release.set_value();
  EXPECT_TRUE(testkit::wait_until([&] { return returned.load(); }));
}

}  // namespace
}  // namespace varo
