// The host service's loop (see service_loop.h).
#include "host/setup/service_loop.h"

#include <algorithm>

#include "base/log.h"

namespace varopane::host_service {
namespace {
// Keeps one host running in the session that has the console, and a tray icon for whoever is
// signed in there. The owner calls pass() over and over: each pass first settles what became of
// the running host, then starts one if it is due, then tries the tray. stop() comes last and ends
// the host. Processes and sessions are reached through ServiceMachine and time through the clock.
constexpr const char* kTarget = "varopane::host_service";
using namespace std::chrono_literals;
constexpr auto kLongRun = 60s;
constexpr auto kTraySpacing = 5s;
constexpr int kTrayAttempts = 6;
}  // namespace

ServiceLoop::ServiceLoop(ServiceMachine& machine, const varo::Clock& clock, bool tray)
    : machine_(machine), clock_(clock), tray_(tray) {}

void ServiceLoop::pass() {
  const auto console = machine_.console_session();
  // Before the return below, so that a host is also ended when no session has the console.
  watch_host(console);
  if (!console) {
    // Said once for each time the screen is left without a session, not every second.
    if (!said_waiting_)
      VARO_INFO(kTarget, "service: no graphical session has this PC's screen: the host starts when a sign-in screen "
                         "or someone's session shows there");
    said_waiting_ = true;
    return;
  }
  said_waiting_ = false;
  if (!host_running_) start_host_when_due(*console);
  if (tray_ && host_running_) tray_step(*console);
}

void ServiceLoop::watch_host(const std::optional<SessionId>& console) {
  if (!host_running_) return;
  if (machine_.host_ended()) {
    VARO_WARN(kTarget, "service: the host in session {} ended", host_session_);
    // A host that ran long enough comes back at once; one that keeps failing, later each time.
    if (last_start_ && clock_.now() - *last_start_ < kLongRun) grow_backoff();
    else backoff_ = 2;
    host_running_ = false;
  } else if (!console || *console != host_session_) {
    VARO_INFO(kTarget, "service: ending the host in session {}: the console is another session's now", host_session_);
    machine_.end_host();
    backoff_ = 2;
    host_running_ = false;
  }
}

void ServiceLoop::start_host_when_due(const SessionId& console) {
  const auto now = clock_.now();
  if (last_start_ && now - *last_start_ < std::chrono::seconds(backoff_)) return;
  // Set before the attempt, so that a failed start also waits out the backoff.
  last_start_ = now;
  auto started = machine_.start_host(console);
  if (!started) {
    VARO_ERROR(kTarget, "service: could not start the host in session {}: {}", console, started.error().text());
    grow_backoff();
    return;
  }
  VARO_INFO(kTarget, "service: started the host in session {}", console);
  host_running_ = true;
  host_session_ = console;
}

void ServiceLoop::tray_step(const SessionId& console) {
  auto who = machine_.signed_in(console);
  // The tray state stays as it is while nobody is signed in; only a different logon_id counts as a
  // new sign-in.
  if (!who) return;
  const auto now = clock_.now();
  bool new_sign_in = !seen_logon_ || *seen_logon_ != who->logon_id;
  if (new_sign_in) {
    seen_logon_ = who->logon_id;
    tray_attempts_ = 0;
    // Backdated by the full spacing, so the check below lets the first attempt through at once.
    last_tray_attempt_ = now - kTraySpacing;
  }
  // Once an icon has started, its own sign-in gets no second one; another sign-in has six tries,
  // with 0 to 5 failures counted before each.
  bool attempt = tray_done_ ? (tray_logon_ != who->logon_id && tray_attempts_ <= kTrayAttempts - 1)
                            : (new_sign_in || tray_attempts_ < kTrayAttempts);
  if (!attempt || now - last_tray_attempt_ < kTraySpacing) return;
  // An administrator's full rights: the icon runs with the linked account, without them, and
  // not at all when there is none (root signed in at the screen).
  const bool full = who->account.rights == varoplatform::sessions::Rights::full;
  varo::Status started = varo::ok();
  if (full && !who->linked)
    started = varo::fail(varo::Error("no other token for that user").context("no token without administrator rights for that user"));
  else
    started = machine_.start_tray(console, *who, full ? who->linked->uid : who->account.uid);
  if (!started) {
    // The count does not include this failure yet: at 4 the fifth try has failed and one is left,
    // at 5 the sixth has.
    const char* tail = tray_attempts_ < kTrayAttempts - 1 ? "trying again"
                                                           : "no icon until the next sign-in (or `varopane tray`)";
    VARO_WARN(kTarget, "service: could not start the tray icon in session {}: {}; {}", console,
              started.error().text(), tail);
    last_tray_attempt_ = now;
    // After the sixth, only a new sign-in tries again.
    ++tray_attempts_;
    return;
  }
  VARO_INFO(kTarget, "service: started the tray icon for who is signed in at session {}", console);
  tray_started_ = true;
  tray_logon_ = who->logon_id;
  tray_done_ = true;
}

void ServiceLoop::stop(bool end_tray, std::string_view reason) {
  if (host_running_) {
    if (!machine_.host_ended()) {
      VARO_INFO(kTarget, "service: ending the host in session {}: {}", host_session_, reason);
      machine_.end_host();
    }
    host_running_ = false;
  }
  // Without end_tray the icon outlives the service.
  if (end_tray && tray_started_) machine_.end_tray();
  VARO_INFO(kTarget, "service: stopped");
}

}  // namespace varopane::host_service
