// The screen lock through logind: `loginctl lock-session` and the session's LockedHint.
#include <cstdlib>
#include <mutex>

#include "base/text.h"
#include "platform/system/process.h"
#include "platform/system/screen_locker.h"

namespace varoplatform {

namespace {

// Locks a login session by running loginctl and later asks whether that session is locked. Both
// ways of locking find a session id and meet in lock(), which stores it in session_ under mu_
// before running the command. locked_state() asks about that stored session, so it fails until a
// lock has been tried.
const char* const kLoginctl = "/usr/bin/loginctl";

// What loginctl printed, or why it failed, on one line.
varo::Result<std::string> loginctl(const std::vector<std::string>& args) {
  auto ran = process::run_captured(kLoginctl, args, {.limit = 4096});
  if (!ran) return varo::fail(std::move(ran).error().context("loginctl would not start"));
  if (ran->exit_code != 0) {
    std::string said(varo::trim_white_space(ran->err));
    // An error may run over several lines; the first is kept, and the exit code stands in when
    // nothing was said.
    if (auto nl = said.find('\n'); nl != std::string::npos) said.resize(nl);
    if (said.empty()) said = "loginctl ended with code " + std::to_string(ran->exit_code);
    return varo::fail(said);
  }
  return std::string(varo::trim_white_space(ran->out));
}

class LogindScreenLocker final : public ScreenLocker {
 public:
  varo::Status lock_console_session() override {
    auto session = loginctl({"show-seat", "seat0", "--property=ActiveSession", "--value"});
    // A seat with no active session makes loginctl succeed with empty output, so that counts as
    // nobody there.
    if (!session || session->empty()) {
      std::string why = session ? "nobody at seat0" : session.error().text();
      return varo::fail("no one is signed in to lock it for (" + why + ")");
    }
    return lock(*session);
  }

  varo::Status lock_own_session() override {
    const char* id = std::getenv("XDG_SESSION_ID");
    if (!id || !*id) return varo::fail("no login session to lock");
    return lock(id);
  }

  varo::Result<LockState> locked_state() override {
    std::string session;
    {
      // The id is copied out so that mu_ is not held while loginctl runs.
      std::lock_guard l(mu_);
      session = session_;
    }
    if (session.empty()) return varo::fail("no session was locked");
    auto hint = loginctl({"show-session", session, "--property=LockedHint", "--value"});
    if (!hint) return std::move(hint).error();
    if (*hint == "yes") return LockState::locked;
    if (*hint == "no") return LockState::unlocked;
    // Any other answer, an empty one included, is not taken for either state.
    return LockState::unknown;
  }

 private:
  varo::Status lock(const std::string& session) {
    {
      std::lock_guard l(mu_);
      // Stored even if the command then fails, so locked_state() reports on the session last
      // tried.
      session_ = session;
    }
    auto done = loginctl({"lock-session", session});
    if (!done) return std::move(done).error();
    return varo::ok();
  }

  std::mutex mu_;
  std::string session_;
};

}  // namespace

std::shared_ptr<ScreenLocker> logind_screen_locker() { return std::make_shared<LogindScreenLocker>(); }

}  // namespace varoplatform
