// The loop of a process that shows nothing: it waits on an eventfd that posts write to, on its
// watches and for its next timer, on the real clock.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include "platform/tray/window_loop.h"
#include "platform/tray/window_loop_core.h"

namespace varoplatform {

namespace {

// Serves posts, timers and descriptor watches on one thread, and sleeps in poll when none of them
// has work. Each turn of run_until first asks whether to stop, then gives the three sources one
// chance each, and waits only after a turn in which nothing happened. Procedures, posts, timers
// and the quit flag live in core_; the eventfd cuts a wait short when something is posted.
class PlainLoop final : public WindowLoop {
 public:
  explicit PlainLoop(int wake_fd)
      : wake_fd_(wake_fd), core_(varo::real_clock(), [fd = wake_fd] {
          // An eventfd takes writes of exactly eight bytes and adds them to its counter. The
          // result can be ignored: a write refused because the counter is full leaves the
          // descriptor readable, so the loop wakes anyway.
          std::uint64_t one = 1;
          [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
        }) {}
  ~PlainLoop() override { ::close(wake_fd_); }

  WindowId create_message_window(Procedure procedure) override { return core_.add(std::move(procedure)); }
  varo::Result<WindowId> create_pane(const PaneOptions&, Procedure) override {
    return varo::fail("this tray shows no windows");
  }
  void destroy(WindowId window) override { core_.remove(window); }
  std::shared_ptr<LoopPoster> poster() override { return core_.poster(); }
  void set_timer(WindowId w, std::uint32_t id, std::chrono::milliseconds after) override {
    core_.set_timer(w, id, after);
  }
  void kill_timer(WindowId w, std::uint32_t id) override { core_.kill_timer(w, id); }

  void run() override {
    run_until([] { return false; });
  }
  // Returns true once done holds and false after quit. The quit flag is tested first, so it wins
  // when both are set.
  bool run_until(const std::function<bool()>& done) override {
    while (!core_.quitting()) {
      if (done()) return true;
      bool any = core_.deliver_posts();
      // The calls stand left of || so that they run even when any is already true.
      any = core_.fire_timers() || any;
      // Walks a copy, because a callback may watch or unwatch; the count test skips one removed
      // meanwhile. Callbacks run every turn whatever poll reported, so each must return false when
      // it had nothing to do, or the loop would not sleep.
      for (auto& [fd, ready] : std::map(watches_))
        if (!core_.quitting() && watches_.count(fd)) any = ready() || any;
      if (any || core_.quitting()) continue;
      int timeout = -1;
      auto next = core_.next_deadline();
      if (next != varo::Clock::time_point::max()) {
        // Rounded up, so 2.3 ms waits 3 and 0.4 ms waits 1 instead of spinning on 0. A deadline
        // already past clamps to 0, and a far one is looked at again after a minute.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - varo::real_clock().now()).count();
        timeout = int(std::clamp<long long>(ms, 0, 60000));
      }
      std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}};
      for (auto& [fd, ready] : watches_) fds.push_back({fd, POLLIN, 0});
      // Reading sets the counter back to zero; otherwise every later poll would return at once.
      if (::poll(fds.data(), nfds_t(fds.size()), timeout) > 0 && (fds[0].revents & POLLIN)) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
      }
    }
    return false;
  }
  void quit() override { core_.quit(); }

  // There are no panes: every pane operation finds none.
  void show(WindowId, bool) override {}
  void hide(WindowId) override {}
  bool visible(WindowId) override { return false; }
  WindowRect frame_rect(WindowId) override { return {}; }
  WindowRect frame_extents(WindowId) override { return {}; }
  void place(WindowId, std::int32_t, std::int32_t, std::int32_t, std::int32_t) override {}
  WindowRect work_area() override { return {}; }
  std::uint32_t dpi(WindowId) override { return 96; }
  void invalidate(WindowId) override {}
  void present(WindowId, const std::uint32_t*, std::int32_t, std::int32_t, std::int32_t) override {}
  void set_clipboard(const std::string&) override {}
  const varo::Clock& clock() override { return varo::real_clock(); }
  void watch(int fd, std::function<bool()> ready) override { watches_[fd] = std::move(ready); }
  void unwatch(int fd) override { watches_.erase(fd); }

 private:
  int wake_fd_;
  LoopCore core_;
  std::map<int, std::function<bool()>> watches_;
};

}  // namespace

varo::Result<std::unique_ptr<WindowLoop>> open_plain_window_loop() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return varo::system_error("could not make the loop's wake-up", errno);
  std::unique_ptr<WindowLoop> loop = std::make_unique<PlainLoop>(fd);
  return loop;
}

}  // namespace varoplatform
