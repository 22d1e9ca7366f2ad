// The host service's loop, free of the platform: each pass ends a host whose console session
// is gone, starts one in the console's session (a sign-in screen's too) with a growing delay
// while hosts keep failing, says once that it waits while no session has the screen, and
// starts the tray icon once for each sign-in, giving up after six tries. Time comes from the
// injected clock; everything it does to the machine goes through `ServiceMachine`.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "platform/system/session.h"

namespace varopane::host_service {

class ServiceMachine {
 public:
  virtual ~ServiceMachine() = default;
  using SessionId = varoplatform::sessions::SessionId;
  // The session attached to the console; none when none is.
  virtual std::optional<SessionId> console_session() = 0;
  // Who is signed in there; none for nobody (a sign-in screen).
  virtual std::optional<varoplatform::sessions::SignedIn> signed_in(const SessionId& session) = 0;
  // Starts the host in the session; the loop owns it until it ends or is ended.
  [[nodiscard]] virtual varo::Status start_host(const SessionId& session) = 0;
  // Whether the host's process has ended (and is reaped).
  virtual bool host_ended() = 0;
  // Terminates the host and waits up to 5 s for it to go.
  virtual void end_host() = 0;
  // Starts the tray icon as `uid` on the screen of who is signed in at `session`; the loop does
  // not watch it (the machine may end it once that sign-in is over).
  [[nodiscard]] virtual varo::Status start_tray(const SessionId& session, const varoplatform::sessions::SignedIn& who,
                                                uint32_t uid) = 0;
  // Ends the last tray icon started, if any.
  virtual void end_tray() = 0;
  // Waits up to `limit` for a wake-up or, while one runs, the host's end.
  virtual void wait(std::chrono::milliseconds limit, bool host_running) = 0;
};

class ServiceLoop {
 public:
  ServiceLoop(ServiceMachine& machine, const varo::Clock& clock, bool tray);

  // One pass: the host's end or move, a start when due, the tray icon.
  void pass();
  // The stop sequence; `end_tray` ends the tray icon too (a stop from the console).
  void stop(bool end_tray, std::string_view reason = "the service is stopping");
  // The delay before the next start after a failing one, in whole seconds.
  int backoff_seconds() const { return backoff_; }
  bool host_running() const { return host_running_; }

  static constexpr std::chrono::milliseconds kWakeInterval{1000};

 private:
  using SessionId = varoplatform::sessions::SessionId;
  void watch_host(const std::optional<SessionId>& console);
  void start_host_when_due(const SessionId& console);
  void tray_step(const SessionId& console);
  void grow_backoff() { backoff_ = std::min(backoff_, 30) * 2; }

  ServiceMachine& machine_;
  const varo::Clock& clock_;
  bool tray_;
  bool host_running_ = false;
  SessionId host_session_;
  bool said_waiting_ = false;
  std::optional<varo::Clock::time_point> last_start_;
  int backoff_ = 2;
  std::optional<uint64_t> seen_logon_;
  int tray_attempts_ = 0;
  varo::Clock::time_point last_tray_attempt_{};
  std::optional<uint64_t> tray_logon_;
  bool tray_started_ = false;
  bool tray_done_ = false;
};

}  // namespace varopane::host_service
