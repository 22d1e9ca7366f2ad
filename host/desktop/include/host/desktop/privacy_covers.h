// The privacy covers: while a session is live and the owner asked for it (or the client asked
// for the privacy screen), every monitor of this PC but the client's own virtual display is
// covered by a black window the picture leaves out, with the words "This PC is in use
// remotely" for the first seconds. One thread, "varopane-privacy", owns every cover window for
// the life of the process; other threads post it a wake-up.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "host/neighbours/neighbours.h"
#include "host/desktop/privacy.h"
#include "platform/x11/cover_windows.h"

namespace varopane::host::privacy {

inline constexpr const char* kCoverWords = "This PC is in use remotely";

struct CoverTimes {
  std::chrono::milliseconds raise{250};    // covers put back on top; the monitor list compared
  std::chrono::milliseconds relist{400};   // after a display change or a failed listing
  std::chrono::milliseconds grace{4000};   // covers kept after the last session
  std::chrono::milliseconds words{10000};  // the words shown after covers appear
};

// What the covers are built from.
struct CoverSetup {
  // The displays, primary first.
  std::function<varo::Result<std::vector<HostDisplay>>()> list_displays;
  // The name of the host's own virtual display's monitor, never covered; empty: none.
  std::string virtual_monitor;
  // Opens the cover windows; called on the covers thread.
  std::function<varo::Result<std::unique_ptr<varoplatform::CoverWindows>>()> open_windows;
  std::shared_ptr<varoplatform::CaptureExclusion> exclusion;
  // Whether the system can leave a window out of the picture.
  std::function<bool()> can_exclude;
  CoverTimes times;
};

// The covers' rules over their windows and four timers. Used by one thread.
class CoverKeeper {
 public:
  CoverKeeper(Marks& marks, varoplatform::CoverWindows& windows, varoplatform::CaptureExclusion& exclusion,
              const CoverSetup& setup, varo::Clock& clock);
  CoverKeeper(const CoverKeeper&) = delete;
  CoverKeeper& operator=(const CoverKeeper&) = delete;

  // Looks at the counts and settings: covers appear, follow the displays, or go (at once with
  // `now`, else after the grace time).
  void update(bool now);
  // Runs the timers due by the clock's now.
  void run_due_timers();
  // The earliest running timer's deadline.
  std::optional<varo::Clock::time_point> next_deadline() const;
  void on_events(const varoplatform::CoverWindows::Events& events);

  size_t covers() const { return covers_.size(); }
  bool words_shown() const { return words_shown_; }
  uint64_t appearances() const { return text_counter_; }

 private:
  enum Timer { raise_timer, relist_timer, grace_timer, words_timer, timer_count };
  void start_timer(Timer t, std::chrono::milliseconds after);
  void stop_timer(Timer t) { deadlines_[t].reset(); }
  void sync(const std::vector<HostDisplay>& targets);
  varo::Result<varoplatform::CoverWindows::Id> create_cover(const varoplatform::CoverRect& rect);
  std::optional<varoplatform::CoverWords> words() const;
  void paint_all();
  void raise_all();

  Marks& marks_;
  varoplatform::CoverWindows& windows_;
  varoplatform::CaptureExclusion& exclusion_;
  const CoverSetup& setup_;
  varo::Clock& clock_;
  std::array<std::optional<varo::Clock::time_point>, timer_count> deadlines_{};
  std::vector<std::pair<uint32_t, varoplatform::CoverWindows::Id>> covers_;
  std::vector<varoplatform::CoverRect> listed_;  // the targets of the last listing
  bool removal_pending_ = false;
  uint64_t text_counter_ = 0;
  bool words_shown_ = false;
};

// The covers of one process: started once, then told of every change of the counts.
class Covers final : public CoverControl {
 public:
  Covers(Marks& marks, CoverSetup setup);
  ~Covers() override;  // stops and joins the covers thread
  Covers(const Covers&) = delete;
  Covers& operator=(const Covers&) = delete;

  // The first call starts the covers thread and waits for its answer; later calls return the
  // kept answer at once. False when the covers cannot run, or have ended.
  bool start_covers();
  void start() override { (void)start_covers(); }
  // Never blocks; nothing when the covers do not run.
  void notify(bool now) override;
  // Stops and joins the covers thread and lets go of the setup; nothing starts them again.
  void end();

 private:
  void run(std::promise<bool> answer);

  Marks& marks_;
  CoverSetup setup_;
  std::mutex life_mu_;  // a start and the end, one at a time
  bool ended_ = false;  // under life_mu_
  std::once_flag once_;
  std::atomic<bool> running_{false};
  std::atomic<bool> now_pending_{false};
  std::atomic<bool> stopping_{false};
  int wake_fd_ = -1;
  std::thread thread_;
};

// The process's covers. `configure_covers` gives them what to build from before the first
// start; without it nothing is covered. The process's scope ends them.
void configure_covers(CoverSetup setup);
Covers& process_covers();
bool start_covers();
void notify_covers(bool now);

}  // namespace varopane::host::privacy
