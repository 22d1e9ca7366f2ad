// Login sessions: which one a process belongs to, which one has the PC's screen, and who is
// signed in to it, so the host can tell a caller at its own screen from one elsewhere and show
// a window to the person at the screen. Real: the kernel's audit session of a process
// (/proc/PID/sessionid, when set) and logind's seats and sessions. Simulated: sessions.json in
// the machine folder (VAROPANE_MACHINE_DIR), beside the machine's values:
//   {"console": 1,
//    "sessions": [{"uid": 0, "session": 1}, {"uid": 65534, "session": 2}],
//    "signed_in": [{"session": 1, "uid": 1000, "logon": 7, "token": "limited",
//                   "linked": {"uid": 0, "token": "full"}, "display": ":0",
//                   "xauthority": "/home/u/.Xauthority", "runtime_dir": "/run/user/1000"}]}
// A signed-in user counts as being in that session too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace varoplatform::sessions {

// The session of a process of that user; none when the system keeps none for it.
std::optional<uint32_t> session_of(uint32_t pid, uint32_t uid);

// This process's session: session_of for it, but for the service's host (root in the host
// service's unit, which no session holds) the console session the service started it for, as
// the service hands it over in VAROPANE_CONSOLE_SESSION.
std::optional<uint32_t> own_session();

// Whether two processes are in one known session; unknown sessions are never the same.
bool same_session(uint32_t pid_a, uint32_t uid_a, uint32_t pid_b, uint32_t uid_b);

// The session that has the PC's screen and keyboard; none when no session has them.
std::optional<uint32_t> console_session();

// What rights a signed-in user's processes start with: an administrator's full rights, an
// administrator's reduced rights (whose full rights are another account, `linked`), or a
// standard user's.
enum class Rights { standard, full, limited };

struct Account {
  uint32_t uid = 0;
  Rights rights = Rights::standard;
};

// Who is signed in to a session.
struct SignedIn {
  Account account;
  uint64_t logon_id = 0;           // changes with every sign-in, also of the same user
  std::optional<Account> linked;   // the same person's other rights, when they have any
  std::string display;             // the X display of the session's screen; empty when none
  std::string xauthority;          // the file with the key to that display; empty when none is known
  std::string runtime_dir;         // the user's runtime folder (XDG_RUNTIME_DIR); empty when none
};

// Who is signed in to that session; none when nobody is (or the system will not say). On a
// real system the display is logind's, the key file the one the session's leader was given
// (XAUTHORITY in its environment, else ~/.Xauthority when there is one) and the runtime
// folder /run/user/UID when it exists.
std::optional<SignedIn> signed_in(uint32_t session);

// Whether this process runs in the host service's unit (varopane-host.service): only systemd,
// as root, places a process there.
bool in_host_service();

}  // namespace varoplatform::sessions
