// The window loops' shared core.
#include "platform/tray/window_loop_core.h"

namespace varoplatform {

// Held by shared_ptr so that posters, which keep only weak references, can outlive the loop. The
// mutex guards the posts and the closed flag against posting threads.
struct LoopCore::Queue {
  std::mutex mutex;
  std::deque<std::pair<WindowId, std::uint32_t>> posts;
  std::function<void()> wake;
  bool closed = false;
};

namespace {
class Poster final : public LoopPoster {
 public:
  explicit Poster(std::weak_ptr<void> queue, std::function<bool(WindowId, std::uint32_t)> push)
      : queue_(std::move(queue)), push_(std::move(push)) {}
  bool post(WindowId window, std::uint32_t message) override {
    auto alive = queue_.lock();
    return alive && push_(window, message);
  }

 private:
  std::weak_ptr<void> queue_;
  std::function<bool(WindowId, std::uint32_t)> push_;
};
}  // namespace

LoopCore::LoopCore(const varo::Clock& clock, std::function<void()> wake)
    : clock_(clock), queue_(std::make_shared<Queue>()) {
  queue_->wake = std::move(wake);
}

LoopCore::~LoopCore() {
  // A post that already holds a strong reference can still be running here; taking the mutex makes
  // it either finish queueing first or see closed and return false.
  std::lock_guard lock(queue_->mutex);
  queue_->closed = true;
}

WindowId LoopCore::add(WindowLoop::Procedure procedure) {
  WindowId id = next_id_++;
  windows_[id] = std::move(procedure);
  return id;
}

void LoopCore::remove(WindowId window) {
  windows_.erase(window);
  for (auto it = timers_.begin(); it != timers_.end();) it = it->first.first == window ? timers_.erase(it) : std::next(it);
}

void LoopCore::dispatch(const LoopEvent& event) {
  auto it = windows_.find(event.window);
  if (it == windows_.end()) return;
  // A copy, because the procedure may remove its own window, which would destroy the stored
  // function while it runs.
  WindowLoop::Procedure procedure = it->second;
  procedure(event);
}

std::shared_ptr<LoopPoster> LoopCore::poster() {
  std::weak_ptr<Queue> weak = queue_;
  return std::make_shared<Poster>(queue_, [weak](WindowId window, std::uint32_t message) {
    auto q = weak.lock();
    if (!q) return false;
    std::function<void()> wake;
    {
      std::lock_guard lock(q->mutex);
      if (q->closed) return false;
      q->posts.emplace_back(window, message);
      // Copied out so that the wake runs without the mutex; a wake that posts again would
      // otherwise deadlock.
      wake = q->wake;
    }
    if (wake) wake();
    return true;
  });
}

bool LoopCore::deliver_posts() {
  std::deque<std::pair<WindowId, std::uint32_t>> posts;
  {
    std::lock_guard lock(queue_->mutex);
    // Taking the whole batch lets procedures post while it is delivered; what they post waits for
    // the next call.
    posts.swap(queue_->posts);
  }
  for (auto [window, message] : posts) {
    if (quit_) break;
    LoopEvent e;
    e.kind = LoopEvent::Kind::Posted;
    e.window = window;
    e.message = message;
    dispatch(e);
  }
  return !posts.empty();
}

void LoopCore::set_timer(WindowId window, std::uint32_t id, std::chrono::milliseconds after) {
  if (!exists(window)) return;
  // Setting an existing window and id pair replaces its period and restarts its wait.
  timers_[{window, id}] = Timer{clock_.now() + after, after};
}

void LoopCore::kill_timer(WindowId window, std::uint32_t id) { timers_.erase({window, id}); }

bool LoopCore::fire_timers() {
  auto now = clock_.now();
  // Keys are gathered first because a procedure may set or kill timers, which would upset a walk
  // over the map.
  std::vector<std::pair<WindowId, std::uint32_t>> due;
  for (auto& [key, t] : timers_)
    if (t.due <= now) due.push_back(key);
  for (auto key : due) {
    auto it = timers_.find(key);
    if (it == timers_.end()) continue;  // killed by an earlier tick
    // Counted from now, so missed ticks are not made up: a 10 ms timer due at 100 but fired at 135
    // is next due at 145. Rearming before dispatch lets the procedure's own set or kill stand.
    it->second.due = now + std::max(it->second.period, std::chrono::milliseconds(1));
    LoopEvent e;
    e.kind = LoopEvent::Kind::Timer;
    e.window = key.first;
    e.timer = key.second;
    dispatch(e);
    if (quit_) break;
  }
  return !due.empty();
}

varo::Clock::time_point LoopCore::next_deadline() const {
  // Stays at the maximum when no timer is set.
  auto next = varo::Clock::time_point::max();
  for (const auto& [key, t] : timers_) next = std::min(next, t.due);
  return next;
}

}  // namespace varoplatform
