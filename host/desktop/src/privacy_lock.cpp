// Locking this PC when the last session ends, and at the host's shutdown.
#include <ctime>

#include <fmt/core.h>

#include "base/async.h"
#include "base/log.h"
#include "host/desktop/privacy.h"
#include "host/system/system_account.h"
#include "platform/system/screen_locker.h"

namespace varopane::host::privacy {

namespace {
// Locks the PC through the login manager and believes it only once the session reports itself
// locked. lock_pc asks for the lock, then polls the state; a failure is logged and kept as a short
// text that problem hands out until a later lock succeeds. lock_at_shutdown decides from the marks
// whether a lock is due and clears lock_owed only when it is done or the run is dry.
constexpr const char* kTarget = "varopane::host::privacy";
using namespace std::chrono_literals;

std::string local_hour_minute() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  return fmt::format("{:02}:{:02}", parts.tm_hour, parts.tm_min);
}
}  // namespace

PcLock::PcLock(std::shared_ptr<varoplatform::ScreenLocker> locker, varo::Clock& clock,
               std::function<bool()> local_system)
    : locker_(std::move(locker)), clock_(clock), local_system_(std::move(local_system)) {}

// Returns false so that lock_pc can log, record and fail in one statement. The kept text has only
// the time; the reason goes to the log.
bool PcLock::failed(const std::string& text) {
  std::lock_guard lock(problem_mu_);
  VARO_WARN(kTarget, "privacy: {}", text);
  problem_ = "Could not lock this PC at " + local_hour_minute();
  return false;
}

bool PcLock::lock_pc() {
  if (local_system_()) {
    // The system account has no screen of its own: the console user's session is the one.
    auto console = locker_->lock_console_session();
    if (!console) {
      auto own = locker_->lock_own_session();
      if (!own) return failed("could not lock this PC: " + console.error().text() + "; then " + own.error().text());
    }
  } else {
    auto own = locker_->lock_own_session();
    if (!own) return failed("could not lock this PC: " + own.error().text());
  }
  // Locked only on the session's own word: a check that keeps failing or answers in another
  // form is no proof, and the lock stays owed.
  constexpr int kChecks = 10;
  // Each check comes after a 300 ms wait, so ten of them give the lock about 3 seconds to show.
  for (int attempt = 1; attempt <= kChecks; ++attempt) {
    varo::block_on(clock_.sleep_for(300ms));
    auto state = locker_->locked_state();
    if (state && *state == varoplatform::LockState::locked) {
      std::lock_guard lock(problem_mu_);
      VARO_INFO(kTarget, "privacy: the session ended; this PC is locked");
      problem_.reset();
      return true;
    }
    // Before the tenth check a wrong or failed answer only means another try; the tenth one picks
    // the message.
    if (attempt < kChecks) continue;
    if (state && *state == varoplatform::LockState::unlocked)
      return failed("asked the login manager to lock this PC, but it is not locked");
    return failed("asked the login manager to lock this PC, but could not see that it is locked");
  }
  return false;
}

std::optional<std::string> PcLock::problem() const {
  std::lock_guard lock(problem_mu_);
  return problem_;
}

PcLock& process_lock() {
  static PcLock lock(varoplatform::logind_screen_locker(), varo::real_clock(), [] { return main::is_local_system(); });
  return lock;
}

bool lock_pc() { return process_lock().lock_pc(); }
std::optional<std::string> lock_problem() { return process_lock().problem(); }

void lock_at_shutdown(bool dry_run, bool in_session, bool screen_request, Marks& marks, PcLock& lock) {
  marks.shutting_down.store(true);
  // A lock already owed is carried out whatever the settings now say, even with no session live.
  // Otherwise it takes a session plus either the setting or the session's request.
  if (!marks.lock_owed.load()) {
    bool lock_when_ended;
    {
      std::lock_guard l(marks.settings_mu);
      lock_when_ended = marks.lock_when_ended;
    }
    if (!(in_session && (lock_when_ended || screen_request))) return;
  }
  if (dry_run) {
    VARO_INFO(kTarget, "privacy: the host is shutting down {}; this PC would be locked now (not with --input dry-run)",
              in_session ? "in a session" : "with a lock owed");
    marks.lock_owed.store(false);
    return;
  }
  // After a failure lock_owed keeps the value it had.
  if (lock.lock_pc()) marks.lock_owed.store(false);
}

}  // namespace varopane::host::privacy
