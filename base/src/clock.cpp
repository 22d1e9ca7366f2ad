// The real clock over asio steady timers, and the virtual clock that tests move by hand.
#include "base/clock.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <condition_variable>
#include <map>
#include <mutex>

#include "base/async.h"
#include "park.h"

namespace asio = boost::asio;

namespace varo {

awaitable<void> Clock::sleep_for(duration d) {
  time_point start = now();
  // The room left is compared before adding, because start + d would overflow for a very long d;
  // such a sleep gets the largest time_point as its deadline instead.
  time_point deadline = d > time_point::max() - start ? time_point::max() : start + d;
  return sleep_until(deadline);
}

namespace {

class RealClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  wall_time wall_now() const override { return std::chrono::system_clock::now(); }
  awaitable<void> sleep_until(time_point deadline) override {
    // The timer runs on the awaiting coroutine's executor and lives in this coroutine's frame, so
    // it outlasts the wait. A deadline already past completes without delay.
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

// ---- virtual clock -------------------------------------------------------------------------

struct VirtualClock::State {
  // Guards now, next_seq and sleepers. It is not recursive, so no path may complete an op or call
  // another locking method while holding it.
  mutable std::mutex mu;
  std::condition_variable parked_cv;
  time_point now;
  time_point start;
  wall_time wall_start;
  // Tells apart sleeps with equal deadlines: without it their map keys would collide and the
  // second sleeper would be lost.
  uint64_t next_seq = 0;
  // (deadline, sequence) -> sleeper, so that advance() wakes in deadline order.
  std::map<std::pair<time_point, uint64_t>, std::shared_ptr<detail::ParkedOp>> sleepers;
  detail::Notifier parked;  // bumped whenever a sleeper parks
};

// 2030-01-01 00:00:00 UTC: a fixed calendar start keeps tests' time stamps reproducible.
static constexpr std::chrono::seconds default_wall_start{1893456000};

VirtualClock::VirtualClock() : VirtualClock(wall_time(default_wall_start)) {}

VirtualClock::VirtualClock(wall_time wall_start) : state_(std::make_shared<State>()) {
  state_->start = time_point(std::chrono::hours(24 * 365));
  state_->now = state_->start;
  state_->wall_start = wall_start;
}

VirtualClock::~VirtualClock() = default;

Clock::time_point VirtualClock::now() const {
  std::lock_guard lk(state_->mu);
  return state_->now;
}

Clock::wall_time VirtualClock::wall_now() const {
  std::lock_guard lk(state_->mu);
  // Wall time moves in step with virtual time: after advance(90s) from a fresh default clock it
  // reads 00:01:30.
  return state_->wall_start +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(state_->now -
                                                                         state_->start);
}

// Takes the state by value so that the coroutine frame shares ownership, and a sleeper can still
// reach the mutex and map after the VirtualClock is destroyed.
static awaitable<void> virtual_sleep(std::shared_ptr<VirtualClock::State> s,
                                     Clock::time_point deadline) {
  std::pair<Clock::time_point, uint64_t> key;
  {
    std::lock_guard lk(s->mu);
    key = {deadline, s->next_seq++};
  }
  // Built outside the co_await expression: GCC 12 destroys closures created inside one twice.
  auto parked = detail::park(
      [s, key](std::shared_ptr<detail::ParkedOp> op) {
        {
          std::lock_guard lk(s->mu);
          // The check and the insertion share one lock, so advance_to() cannot move time between
          // them and leave a due sleeper behind. Moving op into the map empties it, so an op still
          // set below means the deadline had already passed.
          if (key.first > s->now) {
            s->sleepers.emplace(key, std::move(op));
          }
        }
        if (op) {
          op->complete({});
          return;
        }
        // parked_cv wakes threads blocked in wait_for_sleepers(), parked wakes coroutines in
        // sleepers_parked().
        s->parked_cv.notify_all();
        s->parked.notify_all();
      },
      [s, key] {
        std::shared_ptr<detail::ParkedOp> op;
        {
          std::lock_guard lk(s->mu);
          auto it = s->sleepers.find(key);
          // Whoever removes the entry under the lock completes it. No entry means advance_to()
          // took it first or the sleep never parked.
          if (it == s->sleepers.end()) return;
          op = std::move(it->second);
          s->sleepers.erase(it);
        }
        op->complete(asio::error::operation_aborted);
      });
  co_await std::move(parked);
}

awaitable<void> VirtualClock::sleep_until(time_point deadline) {
  return virtual_sleep(state_, deadline);
}

size_t VirtualClock::advance(duration d) {
  time_point target;
  {
    std::lock_guard lk(state_->mu);
    target = d > time_point::max() - state_->now ? time_point::max() : state_->now + d;
  }
  return advance_to(target);
}

size_t VirtualClock::advance_to(time_point t) {
  std::vector<std::shared_ptr<detail::ParkedOp>> due;
  {
    std::lock_guard lk(state_->mu);
    // Time never runs backwards: an earlier t leaves now as it is.
    if (t > state_->now) state_->now = t;
    auto it = state_->sleepers.begin();
    // A deadline equal to now is due, matching the strict comparison in virtual_sleep. With
    // deadlines at 5, 10 and 15 s, moving to 10 s takes the first two.
    while (it != state_->sleepers.end() && it->first.first <= state_->now) {
      due.push_back(std::move(it->second));
      it = state_->sleepers.erase(it);
    }
  }
  size_t woken = 0;
  for (auto& op : due)
    if (op->complete({})) ++woken;
  return woken;
}

size_t VirtualClock::sleeper_count() const {
  std::lock_guard lk(state_->mu);
  return state_->sleepers.size();
}

Clock::time_point VirtualClock::next_deadline() const {
  std::lock_guard lk(state_->mu);
  return state_->sleepers.empty() ? time_point::max() : state_->sleepers.begin()->first.first;
}

bool VirtualClock::wait_for_sleepers(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(state_->mu);
  // The limit is real time, not virtual; false means it ran out with fewer than n parked.
  return state_->parked_cv.wait_for(lk, limit, [&] { return state_->sleepers.size() >= n; });
}

static awaitable<void> sleepers_parked_impl(std::shared_ptr<VirtualClock::State> s, size_t n) {
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lk(s->mu);
      if (s->sleepers.size() >= n) co_return;
      // Read under the same lock as the count: a sleeper inserted later bumps the epoch after this
      // reading, so its notification is not missed before the wait starts.
      seen = s->parked.epoch();
    }
    co_await s->parked.wait(seen);
  }
}

awaitable<void> VirtualClock::sleepers_parked(size_t n) { return sleepers_parked_impl(state_, n); }

}  // namespace varo
