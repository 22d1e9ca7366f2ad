// The async toolkit over Boost.Asio C++20 coroutines: channels, watch cells, oneshots, races,
// abortable tasks, a pool for blocking calls and the multi-threaded runtime.
// Only <boost/asio/awaitable.hpp> is pulled in here; the heavy parts live in base/src/async.cpp.
//
// Cancellation works the asio way everywhere: when a coroutine is cancelled (a lost race()
// branch, Task::abort()), the operation it waits on ends by throwing
// boost::system::system_error(boost::asio::error::operation_aborted). A Task turns that into
// the result "the task was aborted", so the exception never leaves the task.
//
//   varo::Runtime rt(2, "varopane-link");
//   varo::Channel<Packet> inbox(64);                    // bounded; Channel<Packet>() unbounded
//   auto reader = varo::spawn(rt.executor(), read_loop(inbox));
//   inbox.try_send(p);                                  // from any thread, never waits
//   auto r = co_await varo::race(inbox.receive(), clock.sleep_for(5s));
//   if (r.index() == 1) { /* timed out: the receive was cancelled, nothing was lost */ }
//   auto read = [path] { return read_whole_file(path); };
//   auto bytes = co_await varo::run_blocking(std::move(read));
//
// GCC 12 caution: a lambda or braced aggregate created inside a co_await expression is
// destroyed twice (heap corruption when it owns anything). Build it as a local first, as
// above; awaitables and plain values as arguments are fine (co_await race(a(), b())).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace varo {

using Executor = boost::asio::any_io_executor;

namespace detail {

// Wakes coroutines and plain threads that wait for some state, guarded by its owner's lock, to
// change. The owner reads epoch() under its lock before deciding to wait and calls notify_all()
// after each change; a waiter whose epoch is already stale returns at once, so no wake is lost.
class Notifier {
 public:
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  uint64_t epoch() const;
  void notify_all();
  // Resumes (through the caller's executor) once epoch() != seen. Throws operation_aborted
  // when the coroutine is cancelled, also when the cancellation arrives with the wake.
  awaitable<void> wait(uint64_t seen);
  // Blocks the calling thread until epoch() != seen or the deadline; false on the deadline.
  bool wait_blocking(uint64_t seen, std::chrono::steady_clock::time_point deadline =
                                        std::chrono::steady_clock::time_point::max());
  size_t waiter_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// now + limit, saturating instead of overflowing for huge limits.
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds limit) {
  auto now = std::chrono::steady_clock::now();
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::time_point::max() - now);
  return limit >= room ? std::chrono::steady_clock::time_point::max() : now + limit;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Channel<T>: a multi-producer queue, bounded (capacity N >= 1) or unbounded, closable.
// A Channel is a cheap handle: copies share one queue, and the queue lives while any handle or
// any operation parked on it does. Every member is safe from any thread, inside or outside a
// runtime. After close() sends fail, and receivers drain what is queued and then get nullopt.
// receive() is cancel-safe: a cancelled receive takes nothing out of the queue. A cancelled
// send() drops its value (it never reached the queue).
template <class T>
class Channel {
 public:
  static constexpr size_t unbounded = std::numeric_limits<size_t>::max();

  explicit Channel(size_t capacity = unbounded) : s_(std::make_shared<State>(capacity)) {}
  // Copying shares the queue. There is no move: a "moved" handle stays usable.
  Channel(const Channel&) = default;
  Channel& operator=(const Channel&) = default;

  // Queues the value unless the channel is full or closed; never waits.
  bool try_send(T value) {
    {
      std::lock_guard lk(s_->mu);
      if (s_->closed || s_->q.size() >= s_->capacity) return false;
      s_->q.push_back(std::move(value));
    }
    s_->readable.notify_all();
    return true;
  }
  // Waits while the channel is full; false when it is (or becomes) closed.
  awaitable<bool> send(T value) { return send_impl(s_, std::move(value)); }
  // The same for plain threads (never call it on a runtime thread).
  bool send_blocking(T value) {
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard lk(s_->mu);
        if (s_->closed) return false;
        if (s_->q.size() < s_->capacity) {
          s_->q.push_back(std::move(value));
          break;
        }
        seen = s_->writable.epoch();
      }
      s_->writable.wait_blocking(seen);
    }
    s_->readable.notify_all();
    return true;
  }

  std::optional<T> try_receive() { return take(*s_); }
  // The next value; nullopt once the channel is closed and drained.
  awaitable<std::optional<T>> receive() { return receive_impl(s_); }
  // The same for plain threads (never call it on a runtime thread).
  std::optional<T> receive_blocking() {
    return receive_blocking_until(std::chrono::steady_clock::time_point::max());
  }
  // Gives up after `limit` of real time: nullopt when closed and drained or out of time.
  std::optional<T> receive_blocking_for(std::chrono::milliseconds limit) {
    return receive_blocking_until(detail::deadline_after(limit));
  }

  void close() {
    {
      std::lock_guard lk(s_->mu);
      if (s_->closed) return;
      s_->closed = true;
    }
    s_->readable.notify_all();
    s_->writable.notify_all();
  }
  bool is_closed() const {
    std::lock_guard lk(s_->mu);
    return s_->closed;
  }
  size_t size() const {
    std::lock_guard lk(s_->mu);
    return s_->q.size();
  }
  size_t capacity() const { return s_->capacity; }

 private:
  struct State {
    explicit State(size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    mutable std::mutex mu;
    std::deque<T> q;
    const size_t capacity;
    bool closed = false;
    detail::Notifier readable;  // a value arrived or the channel closed
    detail::Notifier writable;  // room appeared or the channel closed
  };

  static std::optional<T> take(State& s) {
    std::optional<T> out;
    {
      std::lock_guard lk(s.mu);
      if (s.q.empty()) return out;
      out.emplace(std::move(s.q.front()));
      s.q.pop_front();
    }
    s.writable.notify_all();
    return out;
  }
  static awaitable<bool> send_impl(std::shared_ptr<State> s, T value) {
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard lk(s->mu);
        if (s->closed) co_return false;
        if (s->q.size() < s->capacity) {
          s->q.push_back(std::move(value));
          break;
        }
        seen = s->writable.epoch();
      }
      co_await s->writable.wait(seen);
    }
    s->readable.notify_all();
    co_return true;
  }
  static awaitable<std::optional<T>> receive_impl(std::shared_ptr<State> s) {
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard lk(s->mu);
        if (s->q.empty() && s->closed) co_return std::nullopt;
        seen = s->readable.epoch();
      }
      if (auto v = take(*s)) co_return v;
      co_await s->readable.wait(seen);
    }
  }
  std::optional<T> receive_blocking_until(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard lk(s_->mu);
        if (s_->q.empty() && s_->closed) return std::nullopt;
        seen = s_->readable.epoch();
      }
      if (auto v = take(*s_)) return v;
      if (!s_->readable.wait_blocking(seen, deadline)) return take(*s_);
    }
  }

  std::shared_ptr<State> s_;
};

// ---------------------------------------------------------------------------------------------
// Watch<T>: a cell holding the latest value; readers wake only when it really changes (set()
// compares with ==). A Watch is a handle: copies share the cell. Safe from any thread.
//
//   varo::Watch<Bitrate> rate(Bitrate{8});
//   auto reader = rate.subscribe();
//   while (auto r = co_await reader.changed()) apply(*r);   // ends once rate.close()
template <class T>
class Watch {
  struct State;

 public:
  explicit Watch(T initial = T{}) : s_(std::make_shared<State>(std::move(initial))) {}
  // Copying shares the cell. There is no move: a "moved" handle stays usable.
  Watch(const Watch&) = default;
  Watch& operator=(const Watch&) = default;

  // Stores the value and wakes readers when it differs from the current one. Returns whether
  // it changed; false as well once closed (the value is then left as it was).
  bool set(T value) {
    {
      std::lock_guard lk(s_->mu);
      if (s_->closed || s_->value == value) return false;
      s_->value = std::move(value);
      ++s_->version;
    }
    s_->changed.notify_all();
    return true;
  }
  T get() const {
    std::lock_guard lk(s_->mu);
    return s_->value;
  }
  // Starts at 0 and grows by one with each change.
  uint64_t version() const {
    std::lock_guard lk(s_->mu);
    return s_->version;
  }
  void close() {
    {
      std::lock_guard lk(s_->mu);
      if (s_->closed) return;
      s_->closed = true;
    }
    s_->changed.notify_all();
  }
  bool is_closed() const {
    std::lock_guard lk(s_->mu);
    return s_->closed;
  }

  // A reader that remembers the last version it saw.
  class Reader {
   public:
    // The current value, which now counts as seen.
    T get() {
      std::lock_guard lk(s_->mu);
      seen_ = s_->version;
      return s_->value;
    }
    // True when the value changed since this reader last saw it.
    bool has_changed() const {
      std::lock_guard lk(s_->mu);
      return s_->version != seen_;
    }
    // Returns at once with the value when it changed since last seen, else waits for the next
    // change. nullopt once the cell is closed and no unseen change is left.
    awaitable<std::optional<T>> changed() { return changed_impl(s_, &seen_); }

   private:
    friend class Watch;
    Reader(std::shared_ptr<State> s, uint64_t seen) : s_(std::move(s)), seen_(seen) {}
    std::shared_ptr<State> s_;
    uint64_t seen_;
  };

  // A reader that has seen the current value.
  Reader subscribe() const {
    std::lock_guard lk(s_->mu);
    return Reader(s_, s_->version);
  }
  // Waits for the next change after this call and returns the new value; nullopt on close.
  awaitable<std::optional<T>> changed() const {
    uint64_t seen;
    {
      std::lock_guard lk(s_->mu);
      seen = s_->version;
    }
    return changed_from(s_, seen);
  }

 private:
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    mutable std::mutex mu;
    T value;
    uint64_t version = 0;
    bool closed = false;
    detail::Notifier changed;
  };
  static awaitable<std::optional<T>> changed_from(std::shared_ptr<State> s, uint64_t seen) {
    co_return co_await changed_impl(s, &seen);
  }
  static awaitable<std::optional<T>> changed_impl(std::shared_ptr<State> s, uint64_t* seen) {
    for (;;) {
      uint64_t epoch;
      {
        std::lock_guard lk(s->mu);
        if (s->version != *seen) {
          *seen = s->version;
          co_return s->value;
        }
        if (s->closed) co_return std::nullopt;
        epoch = s->changed.epoch();
      }
      co_await s->changed.wait(epoch);
    }
  }

  std::shared_ptr<State> s_;
};

// ---------------------------------------------------------------------------------------------
// Oneshot<T>: one value from one sender to one receiver. Dropping the sender without sending
// gives the receiver nullopt; dropping the receiver makes send() return false. Both ends are
// move-only and safe to use from any thread.
//
//   auto [tx, rx] = varo::Oneshot<int>::make();
//   worker_thread.hand(std::move(tx));  ...  std::optional<int> v = co_await rx.receive();
template <class T>
class Oneshot {
 public:
  class Sender {
   public:
    Sender(Sender&& o) noexcept : ch_(std::exchange(o.ch_, std::nullopt)) {}
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        drop();
        ch_ = std::exchange(o.ch_, std::nullopt);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { drop(); }
    // Delivers the value; false when already sent or the receiver is gone.
    bool send(T value) {
      if (!ch_) return false;
      bool ok = ch_->try_send(std::move(value));
      drop();
      return ok;
    }
    // True while a receiver may still take a value.
    bool is_open() const { return ch_ && !ch_->is_closed(); }

   private:
    friend class Oneshot;
    explicit Sender(Channel<T> ch) : ch_(std::move(ch)) {}
    void drop() {
      if (ch_) ch_->close();
      ch_.reset();
    }
    std::optional<Channel<T>> ch_;
  };

  class Receiver {
   public:
    Receiver(Receiver&& o) noexcept : ch_(std::exchange(o.ch_, std::nullopt)) {}
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        drop();
        ch_ = std::exchange(o.ch_, std::nullopt);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { drop(); }
    // The value, or nullopt when the sender was dropped without sending.
    awaitable<std::optional<T>> receive() { return ch_->receive(); }
    std::optional<T> try_receive() { return ch_->try_receive(); }
    // For plain threads; nullopt also when `limit` (real time) ran out.
    std::optional<T> receive_blocking_for(std::chrono::milliseconds limit) {
      return ch_->receive_blocking_for(limit);
    }

   private:
    friend class Oneshot;
    explicit Receiver(Channel<T> ch) : ch_(std::move(ch)) {}
    void drop() {
      if (ch_) ch_->close();
      ch_.reset();
    }
    std::optional<Channel<T>> ch_;
  };

  static std::pair<Sender, Receiver> make() {
    Channel<T> ch(1);
    return {Sender(ch), Receiver(ch)};
  }
};

// ---------------------------------------------------------------------------------------------
// race(a, b, ...): runs the awaitables side by side (serialised on a strand of the caller's
// executor); the first to finish wins and the others are cancelled and awaited before race()
// returns. The result is a variant whose index() tells the winner (void results become
// std::monostate). When the winner ended with an exception, race() rethrows it. A loser that
// finished anyway in the same instant has its value dropped: race cancel-safe operations
// (Channel::receive, sleeps, Task::join) where no value may be lost.
template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {
// Runs the branches as described for race(); returns the winner's index.
awaitable<size_t> race_erased(std::vector<awaitable<void>> branches);

// Slot: a pointer, raw or shared, to a std::optional<RaceValue<T>>.
template <class T, class Slot>
awaitable<void> race_branch(awaitable<T> a, Slot slot) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(a);
    slot->emplace();
  } else {
    auto v = co_await std::move(a);
    slot->emplace(std::move(v));
  }
}

template <class Variant, size_t I, class Slots>
Variant race_pick(Slots& slots, size_t winner) {
  if constexpr (I < std::tuple_size_v<Slots>) {
    if (winner == I) return Variant(std::in_place_index<I>, std::move(*std::get<I>(slots)));
    return race_pick<Variant, I + 1>(slots, winner);
  } else {
    std::terminate();
  }
}

template <class... T, size_t... I>
awaitable<std::variant<RaceValue<T>...>> race_impl(std::index_sequence<I...>, awaitable<T>... a) {
  std::tuple<std::optional<RaceValue<T>>...> slots;
  std::vector<awaitable<void>> branches;
  (branches.push_back(race_branch<T>(std::move(a), &std::get<I>(slots))), ...);
  size_t winner = co_await race_erased(std::move(branches));
  co_return race_pick<std::variant<RaceValue<T>...>, 0>(slots, winner);
}
}  // namespace detail

template <class... T>
awaitable<std::variant<RaceValue<T>...>> race(awaitable<T>... branches) {
  static_assert(sizeof...(T) >= 1, "race needs at least one awaitable");
  return detail::race_impl<T...>(std::index_sequence_for<T...>{}, std::move(branches)...);
}

// ---------------------------------------------------------------------------------------------
// Task<T>: a coroutine started with spawn(), running on a strand of the given executor.
// abort() cancels it (its pending operation throws operation_aborted); dropping a Task that
// is still running aborts it without waiting - call detach() to let it run on unowned.
// Joining never aborts. All members are safe from any thread.
//
//   auto t = varo::spawn(rt.executor(), serve(conn));
//   t.abort();
//   if (!co_await t.join_for(2s, clock)) VARO_WARN(...);
//   varo::Result<void> r = t.take_result();   // "the task was aborted"
namespace detail {
class TaskCore {
 public:
  TaskCore();
  ~TaskCore();
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  void abort();
  bool is_finished() const;
  awaitable<void> join();
  bool join_blocking_until(std::chrono::steady_clock::time_point deadline);
  // Once finished: ok, "the task was aborted" or "the task failed: <what>".
  Status outcome() const;
  // The exception the coroutine ended with (null when it returned).
  std::exception_ptr exception() const;

  struct State;
  std::shared_ptr<State> state;
};
// Starts `body` on a strand of `ex` and reports its end to `core`.
void launch(const Executor& ex, const std::shared_ptr<TaskCore>& core, awaitable<void> body);

template <class T>
struct TaskState {
  TaskCore core;
  std::optional<RaceValue<T>> value;
};

template <class T>
awaitable<void> task_body(awaitable<T> a, std::shared_ptr<TaskState<T>> s) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(a);
  } else {
    auto v = co_await std::move(a);
    s->value.emplace(std::move(v));
  }
}
}  // namespace detail

template <class T = void>
class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (s_) s_->core.abort();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (s_) s_->core.abort();
  }

  // False for a default-constructed, moved-from or detached Task.
  bool valid() const { return s_ != nullptr; }
  // Requests cancellation; returns at once. Harmless once finished.
  void abort() {
    if (s_) s_->core.abort();
  }
  // Lets the coroutine run on without an owner.
  void detach() { s_.reset(); }
  bool is_finished() const { return !s_ || s_->core.is_finished(); }

  // Waits until the task finished (for whatever reason).
  awaitable<void> join() { return join_impl(s_); }
  // Waits at most `limit` on `clock`; true when the task finished.
  awaitable<bool> join_for(Clock::duration limit, Clock& clock = real_clock()) {
    return join_for_impl(s_, limit, &clock);
  }
  // For plain threads (never on a runtime thread): waits up to `limit` of real time.
  bool join_blocking_for(std::chrono::milliseconds limit) {
    return !s_ || s_->core.join_blocking_until(detail::deadline_after(limit));
  }
  // For plain threads: waits however long it takes.
  void join_blocking() {
    if (s_) s_->core.join_blocking_until(std::chrono::steady_clock::time_point::max());
  }

  // The task's result once finished: its value, or the error "the task was aborted",
  // "the task failed: <what>", "the task has not finished". The value is moved out; call it
  // from the Task's owner only.
  Result<T> take_result() {
    if (!s_) return fail("the task has no coroutine");
    if (!s_->core.is_finished()) return fail("the task has not finished");
    Status st = s_->core.outcome();
    if (!st) return std::move(st).error();
    if constexpr (std::is_void_v<T>) {
      return ok();
    } else {
      if (!s_->value) return fail("the task's result was already taken");
      T v = std::move(*s_->value);
      s_->value.reset();
      return v;
    }
  }
  // The exception the coroutine ended with (null when it returned); for block_on.
  std::exception_ptr exception() const { return s_ ? s_->core.exception() : nullptr; }

 private:
  template <class U>
  friend Task<U> spawn(const Executor& ex, awaitable<U> a);
  explicit Task(std::shared_ptr<detail::TaskState<T>> s) : s_(std::move(s)) {}

  static awaitable<void> join_impl(std::shared_ptr<detail::TaskState<T>> s) {
    if (s) co_await s->core.join();
  }
  static awaitable<bool> join_for_impl(std::shared_ptr<detail::TaskState<T>> s,
                                       Clock::duration limit, Clock* clock) {
    if (!s || s->core.is_finished()) co_return true;
    auto r = co_await race(s->core.join(), clock->sleep_for(limit));
    co_return r.index() == 0;
  }

  std::shared_ptr<detail::TaskState<T>> s_;
};

// Starts the coroutine on a strand of `ex`.
template <class T>
Task<T> spawn(const Executor& ex, awaitable<T> a) {
  auto s = std::make_shared<detail::TaskState<T>>();
  detail::launch(ex, std::shared_ptr<detail::TaskCore>(s, &s->core),
                 detail::task_body<T>(std::move(a), s));
  return Task<T>(std::move(s));
}

// ---------------------------------------------------------------------------------------------
// run_on(ex, body): runs body on `ex` and resumes the caller on its own executor with body's
// value (or rethrows its exception). Cancelling the caller cancels body, and the caller still
// waits for body to end, so body may use the caller's storage. `ex` must run one handler at a
// time (a strand, or a context with one thread): body's cancellation is delivered there.
//
//   auto body = read_frame(conn);                          // must run on the connection's strand
//   auto frame = co_await varo::run_on(conn_strand, std::move(body));
//
// Use it instead of asio's co_spawn(ex, body, use_awaitable): that one forwards the caller's
// cancellation to `ex` through a pointer into storage the caller frees as soon as body ends,
// so a cancellation that reaches `ex` after body has ended touches freed memory.
//
// Either context may go away during the hop. When body's does, the caller ends as aborted, and
// nothing of that context is touched after it is gone. When the caller's does, its frame goes
// with it while body runs on: body's value then has nowhere to go and is dropped, and a body
// that uses the caller's storage needs the caller's context to outlive it. `ex`'s context must
// exist when run_on is called.
namespace detail {
awaitable<void> run_on_erased(Executor ex, awaitable<void> body);
}

template <class T>
awaitable<T> run_on(Executor ex, awaitable<T> body) {
  // Shared with the body, which may outlive this frame (see above).
  auto out = std::make_shared<std::optional<RaceValue<T>>>();
  auto branch = detail::race_branch<T>(std::move(body), out);
  auto hop = detail::run_on_erased(std::move(ex), std::move(branch));
  co_await std::move(hop);
  if constexpr (!std::is_void_v<T>) co_return std::move(**out);
}

// ---------------------------------------------------------------------------------------------
// run_blocking(fn): runs fn on the process's small pool of "varopane-block" threads and
// resumes the caller on its own executor with fn's result (or its exception). Use it for
// every call that may block (files, DNS, child processes) so runtime threads never block.
// fn cannot be interrupted: a cancelled caller still waits for fn to return, then ends with
// operation_aborted.
namespace detail {
awaitable<void> run_on_pool(std::function<void()> job);
}

template <class F>
awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  // The job owns what it touches: if the caller's context shuts down first, the job may
  // outlive the coroutine frame.
  struct Box {
    F fn;
    std::optional<RaceValue<R>> out;
    std::exception_ptr err;
  };
  auto box = std::make_shared<Box>(Box{std::move(fn), std::nullopt, nullptr});
  std::function<void()> job = [box] {
    try {
      if constexpr (std::is_void_v<R>) {
        box->fn();
        box->out.emplace();
      } else {
        box->out.emplace(box->fn());
      }
    } catch (...) {
      box->err = std::current_exception();
    }
  };
  auto done = detail::run_on_pool(std::move(job));
  co_await std::move(done);
  if (box->err) std::rethrow_exception(box->err);
  if constexpr (!std::is_void_v<R>) co_return std::move(*box->out);
}

// ---------------------------------------------------------------------------------------------
// Runtime: an io_context run by N named threads. stop() (also run by the destructor) stops
// the context and joins the threads; coroutines still parked are destroyed with the context
// (their Tasks then report "the task was aborted"). Never call stop() or drop the Runtime from
// one of its own threads, and stop the threads that send to its coroutines first.
class Runtime {
 public:
  explicit Runtime(size_t threads = 2, std::string thread_name = "varopane-rt");
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() const;
  void stop();

  // Runs the coroutine to its end and returns its value, rethrowing its exception. For main
  // functions and tests only; never call it from one of this runtime's own threads.
  template <class T>
  T block_on(awaitable<T> a) {
    Task<T> t = spawn(executor(), std::move(a));
    t.join_blocking();
    if (auto e = t.exception()) std::rethrow_exception(e);
    if constexpr (!std::is_void_v<T>) return std::move(*t.take_result());
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// block_on on a fresh runtime of one thread, dropped afterwards.
template <class T>
T block_on(awaitable<T> a) {
  Runtime rt(1, "varopane-main");
  return rt.block_on(std::move(a));
}

}  // namespace varo
