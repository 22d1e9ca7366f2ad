// What both window loop backends share: the windows and their procedures, posted messages from
// other threads, repeating timers on an injectable clock, quitting and nesting. Used by the
// backends only.
#pragma once

#include <deque>
#include <map>
#include <mutex>

#include "platform/tray/window_loop.h"

namespace varoplatform {

class LoopCore {
 public:
  // `wake` is called from any thread after a post, to end the backend's wait.
  LoopCore(const varo::Clock& clock, std::function<void()> wake);
  ~LoopCore();

  WindowId add(WindowLoop::Procedure procedure);
  void remove(WindowId window);
  bool exists(WindowId window) const { return windows_.count(window) != 0; }
  // Calls the window's procedure (a copy, so it may destroy its own window); nothing for a
  // window that is gone.
  void dispatch(const LoopEvent& event);

  std::shared_ptr<LoopPoster> poster();
  // Delivers the posts waiting now; true when there were any.
  bool deliver_posts();

  void set_timer(WindowId window, std::uint32_t id, std::chrono::milliseconds after);
  void kill_timer(WindowId window, std::uint32_t id);
  // Fires every timer due at the clock's present time (each at most once per call); true when
  // one fired.
  bool fire_timers();
  varo::Clock::time_point next_deadline() const;

  void quit() { quit_ = true; }
  bool quitting() const { return quit_; }
  const varo::Clock& clock() const { return clock_; }

 private:
  struct Queue;
  struct Timer {
    varo::Clock::time_point due;
    std::chrono::milliseconds period;
  };
  const varo::Clock& clock_;
  std::shared_ptr<Queue> queue_;
  std::map<WindowId, WindowLoop::Procedure> windows_;
  std::map<std::pair<WindowId, std::uint32_t>, Timer> timers_;
  WindowId next_id_ = 1;
  bool quit_ = false;
};

}  // namespace varoplatform
