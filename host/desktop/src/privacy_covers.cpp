// The privacy covers: their rules over the windows and timers, and the "varopane-privacy"
// thread that owns the windows.
#include "host/desktop/privacy_covers.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "base/log.h"
#include "base/process_scope.h"
#include "base/thread.h"

namespace varopane::host::privacy {

namespace {
// Keeps cover windows over the displays while a live session needs them. Covers starts one thread
// that opens the window system and runs a CoverKeeper; other threads only change the marks and
// wake it through an eventfd. CoverKeeper works out from the marks whether covers are wanted,
// matches its windows to the display list, and keeps deadlines that the thread turns into a poll
// timeout. notify does nothing until start_covers has succeeded, and configure_covers has to run
// before the first use of process_covers, which copies the setup once.
constexpr const char* kTarget = "varopane::host::privacy";
using varoplatform::CoverRect;
using Id = varoplatform::CoverWindows::Id;

// A negative width or height becomes 0; cast straight to uint32_t it would be a huge size.
CoverRect rect_of(const HostDisplay& d) {
  return {d.left, d.top, uint32_t(std::max<int64_t>(0, d.width())), uint32_t(std::max<int64_t>(0, d.height()))};
}
}  // namespace

CoverKeeper::CoverKeeper(Marks& marks, varoplatform::CoverWindows& windows, varoplatform::CaptureExclusion& exclusion,
                         const CoverSetup& setup, varo::Clock& clock)
    : marks_(marks), windows_(windows), exclusion_(exclusion), setup_(setup), clock_(clock) {}

// Each timer has one deadline, so starting a running timer moves it.
void CoverKeeper::start_timer(Timer t, std::chrono::milliseconds after) { deadlines_[t] = clock_.now() + after; }

std::optional<varo::Clock::time_point> CoverKeeper::next_deadline() const {
  std::optional<varo::Clock::time_point> next;
  for (const auto& d : deadlines_)
    if (d && (!next || *d < *next)) next = d;
  return next;
}

std::optional<varoplatform::CoverWords> CoverKeeper::words() const {
  if (!words_shown_) return std::nullopt;
  // The second value steps from -2 to 2 with the counter: 7 gives 7 % 5 - 2 = 0. The counter moves
  // only when covers go from none to some, so repaints in between keep the same value.
  return varoplatform::CoverWords{kCoverWords, int(text_counter_ % 5) - 2};
}

void CoverKeeper::paint_all() {
  auto w = words();
  for (const auto& [id, window] : covers_) windows_.paint(window, w);
}

void CoverKeeper::raise_all() {
  for (const auto& [id, window] : covers_) windows_.raise(window);
}

void CoverKeeper::update(bool now) {
  size_t before = covers_.size();
  bool cover_screens;
  {
    std::lock_guard lock(marks_.settings_mu);
    cover_screens = marks_.cover_screens;
  }
  // The setting alone covers nothing: without a live session no cover is wanted.
  bool wanted = marks_.live_sessions.load() > 0 && (cover_screens || marks_.screen_sessions.load() > 0);
  std::vector<HostDisplay> targets;
  if (wanted) {
    // A session that comes back within the grace period cancels the pending removal, so the covers
    // stay up without a gap.
    stop_timer(grace_timer);
    removal_pending_ = false;
    auto listed = setup_.list_displays ? setup_.list_displays() : varo::Result<std::vector<HostDisplay>>(varo::fail("no display list"));
    if (!listed) {
      VARO_WARN(kTarget, "privacy: the monitors could not be listed ({})", listed.error().text());
      // The covers in place stay until the retry; taking a failed listing for an empty one would
      // remove them all.
      start_timer(relist_timer, setup_.times.relist);
      return;
    }
    for (auto& d : *listed) {
      // The client looks at its own virtual display; nobody sits in front of it.
      if (!setup_.virtual_monitor.empty() && d.friendly_name == setup_.virtual_monitor) continue;
      targets.push_back(std::move(d));
    }
    // run_due_timers compares later listings with these rectangles to notice a change.
    listed_.clear();
    for (const auto& d : targets) listed_.push_back(rect_of(d));
  } else {
    // Further updates during the grace period leave its timer alone, so they cannot put the
    // removal off. When it runs out, run_due_timers calls update(true), which gets past this
    // branch.
    if (!now && before > 0) {
      if (!removal_pending_) {
        removal_pending_ = true;
        start_timer(grace_timer, setup_.times.grace);
      }
      return;
    }
    removal_pending_ = false;
    stop_timer(grace_timer);
  }
  // When covers are not wanted targets is empty, and sync destroys every cover.
  sync(targets);
  size_t after = covers_.size();
  if (after != before) VARO_INFO(kTarget, "privacy: {} screen(s) covered", after);
  // sync painted the new covers while words_shown_ was still false, so they are painted again
  // here, now with the words.
  if (before == 0 && after > 0) {
    ++text_counter_;
    words_shown_ = true;
    start_timer(words_timer, setup_.times.words);
    paint_all();
  }
  if (after > 0) {
    start_timer(raise_timer, setup_.times.raise);
  } else {
    stop_timer(raise_timer);
    stop_timer(words_timer);
    words_shown_ = false;
  }
}

// Covers whose display is gone are destroyed, kept ones are moved to the display's present place,
// and missing ones are made. A display whose cover fails is not entered in covers_, so the next
// update tries it again.
void CoverKeeper::sync(const std::vector<HostDisplay>& targets) {
  std::erase_if(covers_, [&](const auto& cover) {
    bool kept = std::any_of(targets.begin(), targets.end(), [&](const HostDisplay& d) { return d.id == cover.first; });
    if (!kept) windows_.destroy(cover.second);
    return !kept;
  });
  for (const auto& d : targets) {
    auto it = std::find_if(covers_.begin(), covers_.end(), [&](const auto& c) { return c.first == d.id; });
    if (it != covers_.end()) {
      windows_.place(it->second, rect_of(d));
      continue;
    }
    auto made = create_cover(rect_of(d));
    if (!made) {
      VARO_WARN(kTarget, "privacy: display {} is not covered: {}", d.id, made.error().text());
      continue;
    }
    covers_.emplace_back(d.id, *made);
    windows_.paint(*made, words());
  }
}

varo::Result<Id> CoverKeeper::create_cover(const CoverRect& rect) {
  auto made = windows_.create(rect);
  if (!made) return std::move(made).error();
  // A cover the picture would show is never shown: the client would stream a black screen.
  auto fail = [&](varo::Error e) -> varo::Result<Id> {
    // The caller gets no id on failure, so the window has to be destroyed here or nothing could
    // reach it again.
    windows_.destroy(*made);
    return varo::fail(std::move(e));
  };
  if (auto excluded = exclusion_.exclude(*made); !excluded) return fail(excluded.error());
  // Success from exclude is not enough: the state is read back, and show comes only after it
  // matches.
  auto affinity = exclusion_.affinity(*made);
  if (!affinity) return fail(affinity.error());
  if (*affinity != varoplatform::kExcludeFromCapture)
    return fail(varo::Error("this system would not leave the cover out of the picture"));
  if (auto shown = windows_.show(*made); !shown) return fail(shown.error());
  return *made;
}

void CoverKeeper::run_due_timers() {
  auto now = clock_.now();
  auto due = [&](Timer t) { return deadlines_[t] && *deadlines_[t] <= now; };
  if (due(raise_timer)) {
    start_timer(raise_timer, setup_.times.raise);
    raise_all();
    // A monitor a client sets (the virtual display's, `xrandr --setmonitor`) comes with no
    // notice: a changed list is noticed here.
    if (setup_.list_displays && !deadlines_[relist_timer]) {
      auto listed = setup_.list_displays();
      if (listed) {
        std::vector<CoverRect> rects;
        for (const auto& d : *listed)
          if (setup_.virtual_monitor.empty() || d.friendly_name != setup_.virtual_monitor) rects.push_back(rect_of(d));
        // The update is left to the relist timer. While that runs the listing above is skipped, so
        // this check cannot keep pushing the deadline back.
        if (rects != listed_) start_timer(relist_timer, setup_.times.relist);
      }
    }
  }
  if (due(relist_timer)) {
    // Stopped before update, which starts this same timer again when the listing fails; stopping
    // it afterwards would lose the retry.
    stop_timer(relist_timer);
    update(false);
  }
  if (due(grace_timer)) {
    stop_timer(grace_timer);
    update(true);
  }
  if (due(words_timer)) {
    stop_timer(words_timer);
    words_shown_ = false;
    paint_all();
  }
}

void CoverKeeper::on_events(const varoplatform::CoverWindows::Events& events) {
  if (events.displays_changed) start_timer(relist_timer, setup_.times.relist);
  auto w = words();
  // An event can name a window destroyed since, so only ids still in covers_ are painted.
  for (Id id : events.exposed) {
    if (std::any_of(covers_.begin(), covers_.end(), [&](const auto& c) { return c.second == id; }))
      windows_.paint(id, w);
  }
}

Covers::Covers(Marks& marks, CoverSetup setup) : marks_(marks), setup_(std::move(setup)) {}

Covers::~Covers() {
  end();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Covers::end() {
  // start_covers holds the same mutex, so the end cannot fall in the middle of a start, and ended_
  // turns down any later one.
  std::lock_guard life(life_mu_);
  ended_ = true;
  running_.store(false);
  if (thread_.joinable()) {
    stopping_.store(true);
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  // The wake-up stays open: a notice racing the end may still write to it.
  setup_ = CoverSetup{};
}

// Only the first call tries. It waits until run has answered whether the windows opened; later
// calls return the present state without another try.
bool Covers::start_covers() {
  std::lock_guard life(life_mu_);
  if (ended_) return false;
  std::call_once(once_, [&] {
    if (!setup_.can_exclude || !setup_.can_exclude()) {
      VARO_WARN(kTarget,
                "privacy: this system cannot leave a window out of the picture (an X server shows every window); "
                "the screens are not covered");
      return;
    }
    // Non-blocking, because run reads it after every poll, even when a timeout or a window event
    // ended the wait.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return;
    std::promise<bool> answer;
    auto answered = answer.get_future();
    try {
      thread_ = std::thread([this, answer = std::move(answer)]() mutable { run(std::move(answer)); });
    } catch (const std::system_error&) {
      return;
    }
    // A thread that ends without answering leaves a broken promise: no covers.
    try {
      running_.store(answered.get());
    } catch (const std::future_error&) {
    }
  });
  return running_.load();
}

void Covers::notify(bool now) {
  if (!running_.load()) return;
  // Stored before the write, so the woken thread sees it. It stays set until an update takes it,
  // so a later notify(false) does not cancel it.
  if (now) now_pending_.store(true);
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void Covers::run(std::promise<bool> answer) {
  varo::set_current_thread_name("varopane-privacy");
  auto opened = setup_.open_windows ? setup_.open_windows()
                                    : varo::Result<std::unique_ptr<varoplatform::CoverWindows>>(varo::fail("no window system"));
  if (!opened) {
    VARO_WARN(kTarget, "privacy: no window for the covers: {}", opened.error().text());
    answer.set_value(false);
    return;
  }
  auto windows = std::move(*opened);
  auto& clock = varo::real_clock();
  CoverKeeper keeper(marks_, *windows, *setup_.exclusion, setup_, clock);
  answer.set_value(true);
  // Notices sent before running_ was set were dropped, so the marks are looked at once without a
  // wake-up.
  keeper.update(false);
  while (!stopping_.load()) {
    int timeout = -1;
    if (auto next = keeper.next_deadline()) {
      // Rounded up: 0.4 ms cut down to 0 would make poll return at once, again and again, until
      // the deadline. An overdue deadline gives 0, and one further off than a minute is worked out
      // anew after 60 000 ms.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - clock.now()).count();
      timeout = int(std::clamp<int64_t>(left, 0, 60'000));
    }
    std::array<pollfd, 2> fds{pollfd{wake_fd_, POLLIN, 0}, pollfd{windows->event_fd(), POLLIN, 0}};
    ::poll(fds.data(), fds[1].fd >= 0 ? 2 : 1, timeout);
    if (stopping_.load()) break;
    uint64_t count = 0;
    // One read takes the whole count, so several notices end in one update.
    if (::read(wake_fd_, &count, sizeof count) == sizeof count && count > 0) keeper.update(now_pending_.exchange(false));
    keeper.on_events(windows->take_events());
    keeper.run_due_timers();
  }
}

namespace {
std::mutex process_mu;
CoverSetup process_setup;
}  // namespace

void configure_covers(CoverSetup setup) {
  std::lock_guard lock(process_mu);
  process_setup = std::move(setup);
}

Covers& process_covers() {
  // Never freed (the settings point at it); the process's scope ends its thread and lets go
  // of what it was set up with (the host's services among it).
  static Covers* covers = [] {
    Covers* made = nullptr;
    {
      std::lock_guard lock(process_mu);
      made = new Covers(process_marks(), process_setup);
    }
    auto end = [made] {
      made->end();
      std::lock_guard lock(process_mu);
      process_setup = CoverSetup{};
    };
    // If the scope does not take the end, it runs at once, and start_covers on this object then
    // returns false.
    if (!varo::ProcessScope::keep("the privacy covers", end)) end();
    return made;
  }();
  return *covers;
}

bool start_covers() { return process_covers().start_covers(); }
void notify_covers(bool now) { process_covers().notify(now); }

}  // namespace varopane::host::privacy
