// Locking this PC's screen and asking whether it is locked. On Linux the login manager (logind,
// through `loginctl`) locks a login session and keeps its LockedHint; the simulated locker
// answers from a script and records what it was asked.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace varoplatform {

enum class LockState {
  locked,
  unlocked,
  unknown,  // the session answered, but not in a form that says locked or not
};

class ScreenLocker {
 public:
  virtual ~ScreenLocker() = default;
  // The system account's way: locks the session of whoever is signed in at the console. Error:
  // "no one is signed in to lock it for ({reason})", or why the lock was refused.
  [[nodiscard]] virtual varo::Status lock_console_session() = 0;
  // Locks the session this process runs in. Error: "no login session to lock", or why the lock
  // was refused.
  [[nodiscard]] virtual varo::Status lock_own_session() = 0;
  // Whether the session last asked to lock reads locked now; an error when it cannot be asked.
  [[nodiscard]] virtual varo::Result<LockState> locked_state() = 0;
};

// logind through /usr/bin/loginctl: this process's session is XDG_SESSION_ID's, the console's
// the active session of seat0.
std::shared_ptr<ScreenLocker> logind_screen_locker();

// Answers from a script. Locked when a lock worked and the script has no states left.
class SimScreenLocker final : public ScreenLocker {
 public:
  varo::Status lock_console_session() override;
  varo::Status lock_own_session() override;
  varo::Result<LockState> locked_state() override;

  // None: that lock works.
  void set_console_failure(std::optional<std::string> why);
  void set_own_failure(std::optional<std::string> why);
  // The answers of the next state checks, in order; an empty text is a failed check.
  void script_states(std::vector<std::optional<LockState>> states);
  // "console" and "own", one per lock asked for.
  std::vector<std::string> requests() const;
  int checks() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> console_failure_, own_failure_;
  std::deque<std::optional<LockState>> states_;
  std::vector<std::string> requests_;
  bool locked_ = false;
  int checks_ = 0;
};

}  // namespace varoplatform
