// Locking this PC: the lock as the system account and as a user on the simulated locker, the
// checks that it took, the problem text the control pipe shows, the shutdown's lock, and the
// real locker where no login manager runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "host/desktop/privacy.h"
#include "platform/system/screen_locker.h"

namespace varopane::host::privacy {
namespace {

using namespace std::chrono_literals;
using varoplatform::LockState;
using varoplatform::SimScreenLocker;

// Runs the lock on its own thread while the test moves the virtual clock through its checks.
bool lock_on(PcLock& lock, varo::VirtualClock& clock) {
  // This is a plain bool, not an atomic: the lock thread writes it before setting done, and this
  // function reads it only after the join.
  bool locked = false;
  std::atomic<bool> done{false};
  std::thread t([&] {
    locked = lock.lock_pc();
    done = true;
  });
  // The loop tests done on every pass because the number of waits differs by case. A lock whose
  // requests all fail makes no checks and ends without the clock moving, while one that is never
  // seen locked needs several advances.
  while (!done.load()) {
    if (clock.wait_for_sleepers(1, 200ms)) clock.advance(300ms);
  }
  // The join must come before locked is read, and before t goes out of scope, since destroying a
  // joinable thread ends the program.
  t.join();
  return locked;
}

// Used with regex_match, so the whole text must fit, as "Could not lock this PC at 14:05" does.
// The reason for the failure belongs in the log line, not here.
const std::regex kProblem("Could not lock this PC at [0-2][0-9]:[0-5][0-9]");

TEST(PcLock, OutcomesOnTheSimulatedLocker) {
  struct Case {
    const char* name;
    bool system;
    // None means that the request succeeds; a text makes it fail with that reason.
    std::optional<std::string> console_failure, own_failure;
    // The answers to successive checks, where none is a check that gave no answer. Past the end of
    // the script the simulated locker reports locked: an empty script needs one check, and a
    // script of two entries needs three.
    std::vector<std::optional<LockState>> states;
    bool locked;
    std::vector<std::string> requests;
    std::string line;  // the log line it ends with
    // Counts looks at the lock state, not requests, so it is 0 where every request failed.
    int checks;
  };
  // Ten entries match the ten checks the lock makes before it gives up. An eleventh check would
  // run past the script, find the PC locked and turn these rows into successes.
  std::vector<std::optional<LockState>> never_answers(10, std::nullopt);
  // An unknown state ends in the same "could not see" line as no answer at all; only a definite
  // unlocked gives "it is not locked".
  std::vector<std::optional<LockState>> other_form(10, LockState::unknown);
  std::vector<std::optional<LockState>> stays_unlocked(10, LockState::unlocked);
  // The system account asks for the console's session first and falls back to its own only when
  // that fails, and when both fail the line joins the two reasons with "; then". A user asks only
  // for their own session.
  const std::vector<Case> cases = {
      {"user", false, {}, {}, {}, true, {"own"}, "privacy: the session ended; this PC is locked", 1},
      {"user, locked on the third check", false, {}, {}, {LockState::unlocked, std::nullopt}, true, {"own"},
       "privacy: the session ended; this PC is locked", 3},
      {"system", true, {}, {}, {}, true, {"console"}, "privacy: the session ended; this PC is locked", 1},
      {"system, nobody at the console", true, "no one is signed in to lock it for (nobody at seat0)", {}, {}, true,
       {"console", "own"}, "privacy: the session ended; this PC is locked", 1},
      {"system, both fail", true, "no one is signed in to lock it for (nobody at seat0)", "no login session to lock", {},
       false, {"console", "own"},
       "privacy: could not lock this PC: no one is signed in to lock it for (nobody at seat0); then no login session "
       "to lock",
       0},
      {"user fails", false, {}, "no login session to lock", {}, false, {"own"},
       "privacy: could not lock this PC: no login session to lock", 0},
      {"never locked", false, {}, {}, stays_unlocked, false, {"own"},
       "privacy: asked the login manager to lock this PC, but it is not locked", 10},
      {"checks fail", false, {}, {}, never_answers, false, {"own"},
       "privacy: asked the login manager to lock this PC, but could not see that it is locked", 10},
      {"answers in another form", false, {}, {}, other_form, false, {"own"},
       "privacy: asked the login manager to lock this PC, but could not see that it is locked", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto locker = std::make_shared<SimScreenLocker>();
    locker->set_console_failure(c.console_failure);
    locker->set_own_failure(c.own_failure);
    locker->script_states(c.states);
    varo::VirtualClock clock;
    PcLock lock(locker, clock, [system = c.system] { return system; });
    varo::log::Capture log;
    EXPECT_EQ(lock_on(lock, clock), c.locked);
    EXPECT_EQ(locker->requests(), c.requests);
    EXPECT_EQ(locker->checks(), c.checks);
    // An assertion that stops the test, because back() on an empty list is undefined.
    ASSERT_FALSE(log.events().empty());
    EXPECT_EQ(log.events().back().message, c.line);
    EXPECT_EQ(lock.problem().has_value(), !c.locked);
    if (!c.locked) EXPECT_TRUE(std::regex_match(*lock.problem(), kProblem)) << *lock.problem();
  }
}

// One PcLock is used for both attempts, since the problem text is state it keeps between calls: a
// success has to remove what the failure before it left.
TEST(PcLock, ALaterLockClearsTheProblem) {
  auto locker = std::make_shared<SimScreenLocker>();
  varo::VirtualClock clock;
  PcLock lock(locker, clock, [] { return false; });
  locker->set_own_failure("no login session to lock");
  EXPECT_FALSE(lock_on(lock, clock));
  ASSERT_TRUE(lock.problem());
  locker->set_own_failure(std::nullopt);
  EXPECT_TRUE(lock_on(lock, clock));
  EXPECT_FALSE(lock.problem());
}

// A lock is due when one is owed, when a screen was requested, or when the rule is on and a
// session is running. The rule without a session is not enough, and neither is a session without
// the rule.
TEST(LockAtShutdown, WhenALockIsDue) {
  struct Case {
    const char* name;
    bool owed, lock_when_ended, dry_run, in_session, screen_request;
    bool asked;          // the locker was asked
    std::string line;    // a dry run's line, when one
  };
  const std::vector<Case> cases = {
      {"nothing due", false, false, false, true, false, false, ""},
      {"no session", false, true, false, false, false, false, ""},
      {"in a session under the rule", false, true, false, true, false, true, ""},
      {"a screen request", false, false, false, true, true, true, ""},
      {"owed", true, false, false, false, false, true, ""},
      {"dry run in a session", false, true, true, true, false, false,
       "privacy: the host is shutting down in a session; this PC would be locked now (not with --input dry-run)"},
      {"dry run with a lock owed", true, false, true, false, false, false,
       "privacy: the host is shutting down with a lock owed; this PC would be locked now (not with --input dry-run)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Marks marks;
    marks.lock_owed = c.owed;
    marks.lock_when_ended = c.lock_when_ended;
    auto locker = std::make_shared<SimScreenLocker>();
    varo::VirtualClock clock;
    PcLock lock(locker, clock, [] { return false; });
    varo::log::Capture log;
    std::atomic<bool> done{false};
    std::thread t([&] {
      lock_at_shutdown(c.dry_run, c.in_session, c.screen_request, marks, lock);
      done = true;
    });
    // The clock is moved here as in lock_on, because a lock that is due waits between its checks.
    // Rows with nothing due, and dry runs, send no request.
    while (!done.load())
      if (clock.wait_for_sleepers(1, 100ms)) clock.advance(300ms);
    t.join();
    // Holds for every row, also when nothing was locked.
    EXPECT_TRUE(marks.shutting_down.load());
    EXPECT_EQ(!locker->requests().empty(), c.asked);
    if (!c.line.empty()) EXPECT_TRUE(log.has(c.line));
    // A dry run's line settles an owed lock just as a real request does. In the last row owed is
    // true and the line is set, so handled is true and the mark must be cleared.
    bool handled = c.asked || !c.line.empty();
    EXPECT_EQ(marks.lock_owed.load(), c.owed && !handled);
  }
}

// This machine's real locker. Without a login manager (containers, build machines) the lock
// fails with the text the user sees; where one runs, a lock of this session is seen in its
// LockedHint, and that is left to a desktop: locking a developer's screen from a test is rude.
TEST(RealLocker, WithoutALoginSessionTheLockFails) {
  // getenv gives null for an unset variable, so the pointer is tested before its first character;
  // an empty value counts as no session.
  const char* session = std::getenv("XDG_SESSION_ID");
  if (session && *session) GTEST_SKIP() << "this test runs in login session " << session << ": it would lock it";
  // Nothing advances this clock, so no helper thread is needed only as long as the request itself
  // fails: a failed request is followed by no checks and so by no waiting.
  varo::VirtualClock clock;
  PcLock lock(varoplatform::logind_screen_locker(), clock, [] { return false; });
  varo::log::Capture log;
  EXPECT_FALSE(lock.lock_pc());
  EXPECT_TRUE(log.has("privacy: could not lock this PC: no login session to lock"));
  ASSERT_TRUE(lock.problem());
  EXPECT_TRUE(std::regex_match(*lock.problem(), kProblem));
}

}  // namespace
}  // namespace varopane::host::privacy
