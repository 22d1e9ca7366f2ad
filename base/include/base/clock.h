// Injectable time: every timeout and timer in Varo Pane reads and waits through a Clock, so
// tests drive time with a VirtualClock instead of sleeping for real.
//
//   awaitable<void> keepalive(varo::Clock& clock) {
//     for (;;) { co_await clock.sleep_for(15s); ... }   // ends when its task is aborted
//   }
//   // production: keepalive(varo::real_clock());  tests: VirtualClock vc; keepalive(vc);
//   //   vc.wait_for_sleepers(1); vc.advance(15s);
//
// Sleeps obey asio cancellation like any asio operation: when the awaiting coroutine is
// cancelled (a lost race branch, an aborted Task) the sleep ends by throwing
// boost::system::system_error(operation_aborted).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace varo {

template <class T>
using awaitable = boost::asio::awaitable<T>;

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  using wall_time = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  // Monotonic time for deadlines and intervals.
  virtual time_point now() const = 0;
  // Calendar time, for time stamps shown to people or written to files.
  virtual wall_time wall_now() const = 0;
  // Resumes the calling coroutine (on its own executor) once now() >= deadline. A deadline in
  // the past still suspends and resumes through the executor, never inline.
  virtual awaitable<void> sleep_until(time_point deadline) = 0;
  awaitable<void> sleep_for(duration d);
};

// The process's real clock (steady_clock, system_clock and asio steady timers).
Clock& real_clock();

// A clock for tests: time stands still until the test moves it. advance()/advance_to() set the
// new time, then wake every sleeper whose deadline has come, in deadline order (ties in the
// order they went to sleep), each posted to its own executor - never run inside advance().
// A woken sleeper sees the time after the whole advance.
//
//   varo::VirtualClock vc;
//   auto task = varo::spawn(ex, wait_with_timeout(vc));   // sleeps 60 s inside
//   vc.wait_for_sleepers(1);                              // the task is parked now
//   vc.advance(60s);                                      // the timeout fires at once
class VirtualClock final : public Clock {
 public:
  // Starts at an arbitrary steady time far from zero and at `wall_start` for wall_now().
  VirtualClock();
  explicit VirtualClock(wall_time wall_start);
  ~VirtualClock() override;
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  time_point now() const override;
  wall_time wall_now() const override;
  awaitable<void> sleep_until(time_point deadline) override;

  // Moves time forward by d (or to t; an earlier t leaves time where it is) and wakes the
  // sleepers now due. Returns how many were woken. Callable from any thread.
  size_t advance(duration d);
  size_t advance_to(time_point t);

  // Sleepers parked right now (woken and cancelled ones are gone).
  size_t sleeper_count() const;
  // The earliest deadline among parked sleepers, or time_point::max() when none.
  time_point next_deadline() const;
  // Blocks the calling plain thread until at least n sleepers are parked. `limit` is real time
  // and only a safety net against a broken test; returns false when it ran out.
  bool wait_for_sleepers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The same for a coroutine: resumes once at least n sleepers are parked.
  awaitable<void> sleepers_parked(size_t n);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace varo
