// The process-wide input thread "varopane-input" and its queue: every batch and placement of
// every session is carried out there, one at a time, in the order submitted, so a key's
// modifier presses, the key and the releases reach the desktop in order.
#include <pthread.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include "base/saturate.h"
#include "base/log.h"
#include "base/process_scope.h"
#include "host/system/desktop.h"
#include "host/input/input.h"

namespace varopane::host::input {
namespace {

using varoplatform::InputPoint;
using varoplatform::InputRect;

// Carries out the process's input on one thread. The public functions wrap their work in closures,
// submit queues them, and Queue::run takes them one by one after following the input desktop.
// Callers wanting an answer wait on a promise for a limited time. If the thread couldn't start or
// is stopping, submit runs the closure on the caller's own thread. The sink they all write to is
// shared under sink_mu and may be absent.
constexpr const char* kTarget = "varopane::host::input";
// Bounds how long a session can be held up by a busy input thread.
constexpr auto kReplyWait = std::chrono::milliseconds(500);

std::mutex sink_mu;
bool sink_kept = false;  // under sink_mu
std::shared_ptr<varoplatform::InputSink>& sink_slot() {
  static auto* slot = new std::shared_ptr<varoplatform::InputSink>();
  return *slot;
}

// Requests are closures run on the input thread, which the process's scope stops: what is
// queued runs first, later requests run where they are submitted. The queue is never freed.
struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> items;
  // Under mu, and never cleared once set.
  bool stopping = false;
  std::thread thread;

  void run() {
    pthread_setname_np(pthread_self(), "varopane-input");
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [this] { return stopping || !items.empty(); });
        // The wait ends with an empty queue just when stopping, so requests already queued still
        // run before the thread leaves.
        if (items.empty()) return;
        // Taken out under the lock but run outside it, so others can queue while a request is
        // busy.
        f = std::move(items.front());
        items.pop_front();
      }
      desktop::follow_input_desktop();
      f();
    }
  }
  void stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    // Waits until the remaining requests have run.
    if (thread.joinable()) thread.join();
  }
};

// Null when the thread could not be started: requests then run where they are submitted.
Queue* start_injector() {
  // A static's initialiser runs once even with several callers at the same time. A failed start is
  // therefore not tried again.
  static Queue* queue = [] {
    auto* q = new Queue;
    try {
      q->thread = std::thread([q] { q->run(); });
    } catch (const std::system_error& e) {
      VARO_WARN(kTarget, "input: no thread of its own to inject from ({}); injecting where input arrives", e.what());
      delete q;
      return static_cast<Queue*>(nullptr);
    }
    // If the process is already ending, the thread is stopped at once. The queue is still
    // returned, and submit finds it stopping.
    if (!varo::ProcessScope::keep("the input thread", [q] { q->stop(); })) q->stop();
    return q;
  }();
  return queue;
}

void submit(std::function<void()> request) {
  Queue* q = start_injector();
  bool queued = false;
  if (q) {
    std::lock_guard lock(q->mu);
    // Checked under the same lock as the push, so no request can slip in after the thread has seen
    // an empty, stopping queue and left.
    if (!q->stopping) {
      q->items.push_back(std::move(request));
      queued = true;
    }
  }
  // Runs after the queue's lock is released, so a request may itself submit.
  if (!queued) {
    desktop::follow_input_desktop();
    request();
    return;
  }
  q->cv.notify_one();
}

// The report of shortfalls, process-wide.
struct FailureReport {
  std::mutex mu;
  // Shortfalls since the last warning, the present one included.
  uint32_t count = 0;
  std::optional<varo::Clock::time_point> said_at;
};
FailureReport& failure_report() {
  static FailureReport r;
  return r;
}

int32_t whole(double v) { return varo::saturating_round<int32_t>(v); }

// Runs on the input thread. It frees the pointer from a confining rectangle if need be, then sends
// an absolute move.
void carry_out_place(InputRect target, InputPoint at) {
  auto sink = installed_sink();
  if (!sink) return;
  if (auto clip = sink->clip()) {
    const bool outside = at.x < clip->left || at.x >= clip->right || at.y < clip->top || at.y >= clip->bottom;
    const bool overlaps = clip->right > target.left && clip->left < target.right && clip->bottom > target.top &&
                          clip->top < target.bottom;
    // If the sink can't tell, the cursor counts as hidden.
    const bool showing = sink->cursor_showing().value_or(false);
    // The confinement is broken only if the point lies outside it, and then if it is on another
    // display or the cursor shows. A program that hides the cursor and confines it on the target
    // display keeps its hold.
    if (outside && (!overlaps || showing)) {
      VARO_INFO(kTarget, "input: let go of a program's hold on the pointer ({},{} {}x{}) for {},{}", clip->left,
                clip->top, int64_t(clip->right) - clip->left, int64_t(clip->bottom) - clip->top, at.x, at.y);
      sink->release_clip();
    }
  }
  const InputPoint n = normalise(at, sink->virtual_screen());
  using namespace varoplatform::mouseflag;
  const InputRecord r = InputRecord::mouse(n.x, n.y, 0, kMove | kVirtualDesk | kAbsolute);
  send_input(std::span(&r, 1), varo::real_clock());
}

}  // namespace

std::shared_ptr<varoplatform::InputSink> install_sink(std::shared_ptr<varoplatform::InputSink> sink) {
  std::lock_guard lock(sink_mu);
  // Withdrawing with null needs no registration, which lets the clean-up call this same function.
  if (sink && !sink_kept) {
    sink_kept = true;
    // The sink (an X connection on a real host) goes with the process's scope.
    if (!varo::ProcessScope::keep("the input sink", [] { install_sink(nullptr); })) sink.reset();
  }
  // The previous sink goes back to the caller, so it is not destroyed under sink_mu.
  std::swap(sink_slot(), sink);
  return sink;
}

// The returned pointer keeps the sink alive for its user even if another is installed meanwhile.
std::shared_ptr<varoplatform::InputSink> installed_sink() {
  std::lock_guard lock(sink_mu);
  return sink_slot();
}

// Maps the first pixel to 0 and the last to 65535, hence the width less one. On a screen from
// -1920 that is 3840 wide, x 0 becomes 32776. The lower bound of 1 avoids dividing by zero on an
// empty or one-pixel screen.
varoplatform::InputPoint normalise(InputPoint at, varoplatform::VirtualScreen screen) {
  const double dx = std::max(int64_t(screen.width) - 1, int64_t(1));
  const double dy = std::max(int64_t(screen.height) - 1, int64_t(1));
  return {whole((double(at.x) - screen.x) * 65535.0 / dx), whole((double(at.y) - screen.y) * 65535.0 / dy)};
}

// Returns how many records were taken. A shortfall is logged but not retried.
uint32_t send_input(std::span<const InputRecord> records, varo::Clock& clock) {
  if (records.empty()) return 0;
  auto sink = installed_sink();
  varoplatform::SendOutcome out;
  if (sink) {
    out = sink->send(records);
  } else {
    out.error = -1;  // no sink installed: nothing can take input
  }
  if (out.taken == records.size()) return out.taken;
  FailureReport& report = failure_report();
  std::lock_guard lock(report.mu);
  report.count++;
  const auto now = clock.now();
  // At most one warning in five seconds; those between are just counted. If four are kept quiet
  // and the next is due, it reports 5.
  if (report.said_at && now >= *report.said_at && now - *report.said_at < std::chrono::seconds(5)) return out.taken;
  if (report.said_at && now < *report.said_at) return out.taken;  // a clock gone backwards: too soon
  const std::string since =
      report.count < 2 ? std::string() : ", " + std::to_string(report.count) + " time(s) since last said";
  VARO_WARN(kTarget,
            "input: the X server took {} of {} event(s) (error {}{}): the desktop showing may not be this "
            "thread's, or a program with more rights is in front",
            out.taken, records.size(), out.error, since);
  report.said_at = now;
  report.count = 0;
  return out.taken;
}

// The clock is captured by reference and must outlive the queued request.
void send_inputs(std::vector<InputRecord> records, varo::Clock& clock) {
  submit([records = std::move(records), &clock] { send_input(records, clock); });
}

// Waits for the records to be sent, but gives up after kReplyWait without saying so. The promise
// is shared, so a request that finishes late still has somewhere to put its answer.
void send_inputs_wait(std::vector<InputRecord> records, varo::Clock& clock) {
  auto done = std::make_shared<std::promise<uint32_t>>();
  auto answer = done->get_future();
  submit([records = std::move(records), &clock, done] { done->set_value(send_input(records, clock)); });
  answer.wait_for(kReplyWait);
}

void place_pointer(InputRect target, InputPoint at) {
  submit([target, at] { carry_out_place(target, at); });
}

// Queued like the rest, so the position reflects input submitted before it. Empty if there is no
// sink, the sink has no answer, or the wait runs out.
std::optional<InputPoint> query_cursor() {
  auto done = std::make_shared<std::promise<std::optional<InputPoint>>>();
  auto answer = done->get_future();
  submit([done] {
    auto sink = installed_sink();
    done->set_value(sink ? sink->cursor_position() : std::nullopt);
  });
  if (answer.wait_for(kReplyWait) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

// True once what was queued before this call has run. On false, the requests are not cancelled.
bool drain(std::chrono::milliseconds timeout) {
  auto done = std::make_shared<std::promise<void>>();
  auto answer = done->get_future();
  submit([done] { done->set_value(); });
  return answer.wait_for(timeout) == std::future_status::ready;
}

}  // namespace varopane::host::input
