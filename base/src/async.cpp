// The toolkit's moving parts behind base/async.h: parking and waking coroutines, races over a
// strand, task bookkeeping, the blocking pool and the runtime's threads.
#include "base/async.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/process_scope.h"
#include "base/thread.h"
#include "park.h"

namespace asio = boost::asio;

namespace varo {
namespace detail {

// ---- parking -------------------------------------------------------------------------------

asio::execution_context::id ParkService::id;

ParkService::ParkService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

void ParkService::add(const std::shared_ptr<ParkedOp>& op) {
  std::lock_guard lk(mu_);
  live_.emplace(op.get(), op);
}

void ParkService::remove(ParkedOp* op) {
  std::lock_guard lk(mu_);
  live_.erase(op);
}

void ParkService::begin_complete(ParkedOp* op) {
  std::lock_guard lk(mu_);
  live_.erase(op);
  ++in_flight_;
}

void ParkService::end_complete() {
  std::lock_guard lk(mu_);
  if (--in_flight_ == 0) idle_.notify_all();
}

bool ParkService::begin_post() {
  std::lock_guard lk(mu_);
  if (closing_) return false;
  ++in_flight_;
  return true;
}

void ParkService::shutdown() {
  std::unordered_map<ParkedOp*, std::weak_ptr<ParkedOp>> live;
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    live.swap(live_);
  }
  for (auto& [raw, weak] : live)
    if (auto op = weak.lock()) op->discard();
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] { return in_flight_ == 0; });
}

std::optional<ParkedOp::Taken> ParkedOp::take(bool completing) {
  std::optional<Taken> t;
  std::lock_guard lk(mu);
  if (!handler) return t;
  t.emplace(Taken{std::move(*handler), std::move(work), service});
  handler.reset();
  work = {};
  service = nullptr;
  // Under our lock, so a shutdown either discards this op first or waits for this completion.
  if (t->service) {
    if (completing) t->service->begin_complete(this);
    else t->service->remove(this);
  }
  return t;
}

bool ParkedOp::complete(boost::system::error_code ec) {
  auto t = take(true);
  if (!t) return false;
  {
    // The work executor is the handler's own executor, counted as busy until the post lands.
    auto ex = t->work;
    asio::post(ex, [h = std::move(t->handler), ec, work = std::move(t->work)]() mutable {
      std::move(h)(ec);
    });
  }
  if (t->service) t->service->end_complete();
  return true;
}

void ParkedOp::discard() { take(false).reset(); }

ParkService& park_service_of(const asio::any_io_executor& ex) {
  return asio::use_service<ParkService>(asio::query(ex, asio::execution::context));
}

std::shared_ptr<ParkedOp> make_parked(ParkedOp::Handler handler, asio::any_io_executor ex) {
  auto op = std::make_shared<ParkedOp>();
  op->service = &park_service_of(ex);
  op->work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  op->handler.emplace(std::move(handler));
  op->service->add(op);
  return op;
}

static awaitable<void> throw_if_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

// ---- notifier ------------------------------------------------------------------------------

struct Notifier::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  uint64_t epoch = 0;
  uint64_t next_id = 0;
  std::map<uint64_t, std::shared_ptr<ParkedOp>> waiters;
};

Notifier::Notifier() : state_(std::make_shared<State>()) {}
Notifier::~Notifier() = default;

uint64_t Notifier::epoch() const {
  std::lock_guard lk(state_->mu);
  return state_->epoch;
}

void Notifier::notify_all() {
  std::map<uint64_t, std::shared_ptr<ParkedOp>> woken;
  {
    std::lock_guard lk(state_->mu);
    ++state_->epoch;
    woken.swap(state_->waiters);
  }
  state_->cv.notify_all();
  for (auto& [id, op] : woken) op->complete({});
}

static awaitable<void> notifier_wait(std::shared_ptr<Notifier::State> s, uint64_t seen) {
  uint64_t id;
  {
    std::lock_guard lk(s->mu);
    id = s->next_id++;
  }
  // Built outside the co_await expression: GCC 12 destroys closures created inside one twice.
  auto parked = park(
      [s, seen, id](std::shared_ptr<ParkedOp> op) {
        {
          std::lock_guard lk(s->mu);
          if (s->epoch == seen) {
            s->waiters.emplace(id, std::move(op));
            return;
          }
        }
        op->complete({});
      },
      [s, id] {
        std::shared_ptr<ParkedOp> op;
        {
          std::lock_guard lk(s->mu);
          auto it = s->waiters.find(id);
          if (it == s->waiters.end()) return;
          op = std::move(it->second);
          s->waiters.erase(it);
        }
        op->complete(asio::error::operation_aborted);
      });
  co_await std::move(parked);
  // A wake and a cancellation may arrive together; the cancellation wins so that a cancelled
  // receiver never takes a value it cannot hand on.
  co_await throw_if_cancelled();
}

awaitable<void> Notifier::wait(uint64_t seen) { return notifier_wait(state_, seen); }

bool Notifier::wait_blocking(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(state_->mu);
  auto changed = [&] { return state_->epoch != seen; };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    state_->cv.wait(lk, changed);
    return true;
  }
  return state_->cv.wait_until(lk, deadline, changed);
}

size_t Notifier::waiter_count() const {
  std::lock_guard lk(state_->mu);
  return state_->waiters.size();
}

// ---- race ----------------------------------------------------------------------------------

namespace {
struct RaceState {
  explicit RaceState(size_t n, asio::strand<Executor> st)
      : strand(std::move(st)), signals(n), started(n, false), finished(n, false), remaining(n) {}
  asio::strand<Executor> strand;
  // Used only on the strand.
  std::vector<asio::cancellation_signal> signals;
  std::vector<bool> started;
  std::vector<bool> finished;
  bool stopping = false;
  std::optional<size_t> winner;
  std::exception_ptr winner_error;
  // Guarded by mu: the race's own coroutine parks on another executor.
  std::mutex mu;
  size_t remaining;
  std::shared_ptr<ParkedOp> parked;

  // A branch that has not started yet is not signalled (asio loses a coroutine cancelled
  // before its first step); it sees `stopping` when it starts and ends at once.
  void cancel_unfinished() {
    stopping = true;
    for (size_t j = 0; j < signals.size(); ++j)
      if (started[j] && !finished[j]) signals[j].emit(asio::cancellation_type::terminal);
  }
  // The first branch to end wins, with its error if it failed.
  void settle(size_t i, std::exception_ptr e) {
    finished[i] = true;
    if (winner) return;
    winner = i;
    winner_error = e;
    cancel_unfinished();
  }
};

// A branch settles in the same step on the strand as its last operation. Its completion comes
// too late for that: asio posts it once more after a branch that ended without suspending (a
// receive that found a value queued), and a due timer resumed meanwhile would win over the
// branch that had already taken its value, which was then dropped.
awaitable<void> race_runner(awaitable<void> branch, std::shared_ptr<RaceState> st, size_t i) {
  st->started[i] = true;
  std::exception_ptr e;
  if (st->stopping) {
    e = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
  } else {
    try {
      co_await std::move(branch);
    } catch (...) {
      e = std::current_exception();
    }
  }
  st->settle(i, e);
}
}  // namespace

awaitable<size_t> race_erased(std::vector<awaitable<void>> branches) {
  auto ex = co_await asio::this_coro::executor;
  // One strand for all branches: a branch that finishes and the cancellation of the others
  // never overlap, which keeps cancel-safe operations from losing values.
  auto st = std::make_shared<RaceState>(branches.size(), asio::make_strand(ex));
  for (size_t i = 0; i < branches.size(); ++i) {
    auto runner = race_runner(std::move(branches[i]), st, i);
    asio::co_spawn(st->strand, std::move(runner),
                   asio::bind_cancellation_slot(st->signals[i].slot(), [st, i](std::exception_ptr e) {
                     // Runs on the strand; the runner has settled unless it never ran.
                     if (!st->finished[i]) st->settle(i, e);
                     std::shared_ptr<ParkedOp> op;
                     {
                       std::lock_guard lk(st->mu);
                       if (--st->remaining > 0) return;
                       op = std::move(st->parked);
                     }
                     if (op) op->complete({});
                   }));
  }
  // Waits for every branch to end, losers included: they use storage in the caller's frame.
  // Cancelling the race cancels all branches and still waits for them.
  auto all_done = park(
      [st](std::shared_ptr<ParkedOp> op) {
        {
          std::lock_guard lk(st->mu);
          if (st->remaining > 0) {
            st->parked = std::move(op);
            return;
          }
        }
        op->complete({});
      },
      [st] { asio::post(st->strand, [st] { st->cancel_unfinished(); }); });
  co_await std::move(all_done);
  // Every branch has finished on the strand, and the last one handed over through mu.
  std::lock_guard lk(st->mu);
  if (st->winner_error) std::rethrow_exception(st->winner_error);
  co_return *st->winner;
}

// ---- run_on --------------------------------------------------------------------------------

namespace {
// Shared by the caller, the body's completion and a forwarded cancellation, so that whichever
// comes last still finds it: a cancellation may reach the body's executor after the body ended
// and the caller went on.
//
// The body's context may be destroyed at any moment once the body has been handed over, by a
// thread that learnt from the body that it may. So the caller's side never uses ex, nor drops
// a copy of it, outside a ContextHold on that context: it hands two things there (the start
// and a forwarded cancellation), each under a hold, and everything else that copies ex
// (co_spawn makes several: the spawned thread's, its work guards, the handler's) runs there.
struct HopState {
  // Used only on ex. The body starts there before any cancellation is posted there, so no
  // cancellation can come before the body's first step.
  asio::cancellation_signal signal;
  // Guarded by mu: the caller parks on its own executor.
  std::mutex mu;
  // The body's executor, dropped once the body has ended: the caller may outlive its context.
  std::optional<Executor> ex;
  // The ParkService of ex's context. It exists while the body has not finished: the context's
  // shutdown destroys the body (and so runs finish()) before it destroys its services.
  ParkService* service = nullptr;
  bool finished = false;
  std::exception_ptr error;
  std::shared_ptr<ParkedOp> parked;

  void finish(std::exception_ptr e) {
    std::shared_ptr<ParkedOp> op;
    std::optional<Executor> gone;
    {
      std::lock_guard lk(mu);
      if (finished) return;
      finished = true;
      error = e;
      op = std::move(parked);
      gone = std::move(ex);
      ex.reset();
    }
    // On ex or in its context's shutdown, so never beside a cancel(). The slot's handler holds
    // the executor too.
    signal.slot().clear();
    gone.reset();
    if (op) op->complete({});
  }
  // Hands fn to ex unless the body has finished or its context is shutting down; false then,
  // with fn dropped here. With `dispatch` fn runs at once when this thread is already in ex,
  // as co_spawn would have run the body.
  template <class F>
  bool hand_to_body(F fn, bool dispatch) {
    std::optional<ContextHold> hold;
    std::optional<Executor> target;  // after hold: dropped while the hold still stands
    {
      std::lock_guard lk(mu);
      if (finished) return false;
      hold.emplace(*service);
      if (!*hold) return false;
      target = ex;
    }
    if (dispatch) asio::dispatch(*target, std::move(fn));
    else asio::post(*target, std::move(fn));
    return true;
  }
  // Forwards a cancellation of the caller to the body, unless the body has ended. A context
  // that is shutting down ends the body by itself.
  void forward_cancel(const std::shared_ptr<HopState>& self) {
    (void)hand_to_body([self] { self->cancel(); }, false);
  }
  // On ex, like the body's own steps: the signal's handler belongs to the body while it runs.
  void cancel() {
    {
      std::lock_guard lk(mu);
      if (finished) return;
    }
    signal.emit(asio::cancellation_type::terminal);
  }
};
}  // namespace

awaitable<void> run_on_erased(Executor ex, awaitable<void> body) {
  auto st = std::make_shared<HopState>();
  st->service = &park_service_of(ex);
  st->ex = std::move(ex);  // left empty here: this frame may outlive the body's context
  // When the body's context is destroyed with the body still parked, or before it started, its
  // completion handler is dropped uncalled; the guard then ends the caller as aborted instead
  // of leaving it parked.
  struct Guard {
    std::shared_ptr<HopState> st;
    ~Guard() {
      if (st) st->finish(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
    }
  };
  auto guard = std::make_shared<Guard>();
  guard->st = st;
  // The spawn runs on ex. The completion runs there too (the handler has no executor of its
  // own), where cancel() runs. The start, then the handler, hold the only reference to the
  // guard: once the body may run, this frame must not be the one to end it, since that would
  // drop ex here after its context may be gone.
  auto start = [st, guard = std::move(guard), body = std::move(body)]() mutable {
    auto on_end = [guard = std::move(guard)](std::exception_ptr e) { guard->st->finish(e); };
    asio::co_spawn(*st->ex, std::move(body), asio::bind_cancellation_slot(st->signal.slot(), std::move(on_end)));
  };
  // Refused only when ex's context is already shutting down: the dropped start ends us then.
  (void)st->hand_to_body(std::move(start), true);
  auto done = park(
      [st](std::shared_ptr<ParkedOp> op) {
        {
          std::lock_guard lk(st->mu);
          if (!st->finished) {
            st->parked = std::move(op);
            return;
          }
        }
        op->complete({});
      },
      [st] { st->forward_cancel(st); });
  co_await std::move(done);
  std::exception_ptr e;
  {
    std::lock_guard lk(st->mu);
    e = st->error;
  }
  if (e) std::rethrow_exception(e);
}

// ---- tasks ---------------------------------------------------------------------------------

struct TaskCore::State {
  mutable std::mutex mu;
  bool started = false;
  bool abort_requested = false;
  bool finished = false;
  bool aborted = false;
  std::exception_ptr exception;
  std::string failure;
  Notifier done;
  // Used only on the strand: cancellation signals are not thread-safe.
  asio::cancellation_signal signal;
  // Dropped by finish(). Posted to from outside under a ContextHold on the strand's context
  // (service, valid until finish() as in run_on), for the reasons HopState gives.
  std::optional<asio::strand<Executor>> strand;
  ParkService* service = nullptr;

  // Hands fn to the strand unless the task has finished or its context is shutting down, as
  // HopState::hand_to_body does.
  template <class F>
  bool hand_to_strand(F fn, bool dispatch) {
    std::optional<ContextHold> hold;
    std::optional<asio::strand<Executor>> target;  // after hold: dropped while it stands
    {
      std::lock_guard lk(mu);
      if (finished || !strand) return false;
      hold.emplace(*service);
      if (!*hold) return false;
      target = strand;
    }
    if (dispatch) asio::dispatch(*target, std::move(fn));
    else asio::post(*target, std::move(fn));
    return true;
  }

  void finish(std::exception_ptr e) {
    {
      std::lock_guard lk(mu);
      finished = true;
      exception = e;
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const boost::system::system_error& err) {
          if (err.code() == asio::error::operation_aborted) aborted = true;
          else failure = err.what();
        } catch (const std::exception& err) {
          failure = err.what();
        } catch (...) {
          failure = "unknown exception";
        }
      }
    }
    // Executors and the cancellation handler must not outlive their io_context, while this
    // state may (a Task handle kept after its runtime is gone).
    {
      std::lock_guard lk(mu);
      strand.reset();
    }
    signal.slot().clear();
    done.notify_all();
  }
};

TaskCore::TaskCore() : state(std::make_shared<State>()) {}
TaskCore::~TaskCore() = default;

void TaskCore::abort() {
  (void)state->hand_to_strand([s = state] {
    // finish() runs on this strand too, so the coroutine is either still alive here or
    // already marked finished.
    {
      std::lock_guard lk(s->mu);
      if (s->finished) return;
      // Not started yet: asio would lose a coroutine cancelled before its first step, so the
      // runner checks this flag when it starts instead.
      if (!s->started) {
        s->abort_requested = true;
        return;
      }
    }
    s->signal.emit(asio::cancellation_type::terminal);
  }, false);
}

bool TaskCore::is_finished() const {
  std::lock_guard lk(state->mu);
  return state->finished;
}

static awaitable<void> task_join(std::shared_ptr<TaskCore::State> s) {
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lk(s->mu);
      if (s->finished) co_return;
      seen = s->done.epoch();
    }
    co_await s->done.wait(seen);
  }
}

awaitable<void> TaskCore::join() { return task_join(state); }

bool TaskCore::join_blocking_until(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lk(state->mu);
      if (state->finished) return true;
      seen = state->done.epoch();
    }
    if (!state->done.wait_blocking(seen, deadline)) return is_finished();
  }
}

Status TaskCore::outcome() const {
  std::lock_guard lk(state->mu);
  if (!state->finished) return fail("the task has not finished");
  if (state->aborted) return fail("the task was aborted");
  if (state->exception) return Error(state->failure).context("the task failed");
  return ok();
}

std::exception_ptr TaskCore::exception() const {
  std::lock_guard lk(state->mu);
  return state->exception;
}

static awaitable<void> task_runner(awaitable<void> body, std::shared_ptr<TaskCore::State> s) {
  {
    std::lock_guard lk(s->mu);
    s->started = true;
    if (s->abort_requested) throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_await std::move(body);
}

void launch(const Executor& ex, const std::shared_ptr<TaskCore>& core, awaitable<void> body) {
  auto s = core->state;
  {
    std::lock_guard lk(s->mu);
    s->service = &park_service_of(ex);
    s->strand = asio::make_strand(ex);
  }
  // When the context is destroyed with the coroutine still parked, the completion handler is
  // dropped uncalled; the guard then marks the task aborted so that joiners do not hang.
  struct Guard {
    std::shared_ptr<TaskCore> core;
    ~Guard() {
      if (core && !core->is_finished())
        core->state->finish(std::make_exception_ptr(
            boost::system::system_error(asio::error::operation_aborted)));
    }
  };
  auto guard = std::make_shared<Guard>();
  guard->core = core;
  // Spawned on the strand itself, so that co_spawn's executor copies are made and dropped on
  // the task's own context; the start, then the handler, hold the only reference to the guard.
  auto start = [s, guard = std::move(guard), runner = task_runner(std::move(body), s)]() mutable {
    std::optional<asio::strand<Executor>> strand;
    {
      std::lock_guard lk(s->mu);
      strand = s->strand;  // finish() cannot have run: the guard is still here
    }
    asio::co_spawn(*strand, std::move(runner),
                   asio::bind_cancellation_slot(s->signal.slot(), [guard = std::move(guard)](std::exception_ptr e) {
                     guard->core->state->finish(e);
                   }));
  };
  // Refused only when ex's context is already shutting down: the dropped start ends the task.
  (void)s->hand_to_strand(std::move(start), true);
}

// ---- blocking pool -------------------------------------------------------------------------

namespace {

// Threads for blocking calls, started on demand up to a limit and kept until the process's
// scope ends (base/process_scope.h).
class BlockingPool {
 public:
  static constexpr size_t max_threads = 16;

  void submit(std::function<void()> job) {
    std::unique_lock lk(mu_);
    if (stopping_) {
      // The process is ending: the job runs on the caller's thread, as nothing else would.
      lk.unlock();
      job();
      return;
    }
    jobs_.push_back(std::move(job));
    // A thread that was woken for an earlier job still counts as idle until it takes that
    // job, so compare the jobs waiting with the idle threads: counting idle threads alone
    // left a second job queued behind a first that blocked (a console question waiting for
    // its answer kept the pipe's approval of that very request waiting).
    if (jobs_.size() > idle_ && threads_.size() < max_threads) {
      try {
        threads_.emplace_back([this] { loop(); });
        ++live_;
      } catch (const std::system_error&) {
        if (threads_.empty()) {
          // No thread at all: the caller's runs it.
          auto own = std::move(jobs_.back());
          jobs_.pop_back();
          lk.unlock();
          own();
          return;
        }
      }
    }
    lk.unlock();
    cv_.notify_one();
  }

  // Ends the threads once the jobs queued have run. A thread still in its job after `wait`
  // (a name lookup that hangs) is left to the exit; the pool is never freed, so it may still
  // come back to it.
  void stop(std::chrono::milliseconds wait) {
    std::unique_lock lk(mu_);
    stopping_ = true;
    cv_.notify_all();
    bool all = gone_.wait_for(lk, wait, [&] { return live_ == 0; });
    auto threads = std::move(threads_);
    threads_.clear();
    lk.unlock();
    for (auto& t : threads) {
      if (all) t.join();
      else t.detach();
    }
    if (!all) VARO_WARN("varo::async", "a blocking call still runs as the process ends; it is left to the exit");
  }

 private:
  void loop() {
    set_current_thread_name("varopane-block");
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) break;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job();
      job = nullptr;
      lk.lock();
    }
    --live_;
    gone_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable gone_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  size_t live_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

BlockingPool& blocking_pool() {
  // Never freed: a thread left to the exit may still use it.
  static BlockingPool* pool = [] {
    auto* made = new BlockingPool;
    if (!ProcessScope::keep("the blocking pool", [made] { made->stop(std::chrono::milliseconds(1000)); }))
      made->stop(std::chrono::milliseconds(0));
    return made;
  }();
  return *pool;
}

}  // namespace

awaitable<void> run_on_pool(std::function<void()> job) {
  auto parked = park(
      [job = std::move(job)](std::shared_ptr<ParkedOp> op) mutable {
        blocking_pool().submit([job = std::move(job), op = std::move(op)] {
          job();
          op->complete({});
        });
      },
      [] {});
  co_await std::move(parked);
  co_await throw_if_cancelled();
}

}  // namespace detail

// ---- runtime -------------------------------------------------------------------------------

struct Runtime::Impl {
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<NamedThread> threads;
  std::mutex stop_mu;

  explicit Impl(int hint) : ioc(hint) { guard.emplace(ioc.get_executor()); }
};

Runtime::Runtime(size_t threads, std::string thread_name)
    : impl_(std::make_unique<Impl>(static_cast<int>(threads == 0 ? 1 : threads))) {
  if (threads == 0) threads = 1;
  for (size_t i = 0; i < threads; ++i) {
    impl_->threads.emplace_back(thread_name, [ioc = &impl_->ioc](std::stop_token) {
      for (;;) {
        try {
          ioc->run();
          return;
        } catch (const std::exception& e) {
          VARO_ERROR("varo::async", "a handler on the runtime failed: {}", e.what());
        }
      }
    });
  }
}

Runtime::~Runtime() { stop(); }

Executor Runtime::executor() const { return impl_->ioc.get_executor(); }

void Runtime::stop() {
  std::lock_guard lk(impl_->stop_mu);
  impl_->guard.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join(false);
  impl_->threads.clear();
}

}  // namespace varo
