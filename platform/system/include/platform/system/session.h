// Login sessions: which one a process belongs to, which one has the PC's screen, and who is
// signed in to it, so the host can tell a caller at its own screen from one elsewhere and show
// a window to the person at the screen. Real: logind's seats and sessions, named as logind
// names them ("3" for a session with an audit id, "c1" for one without, as a display
// manager's sign-in screen usually is). Simulated: sessions.json in the machine folder
// (VAROPANE_MACHINE_DIR), beside the machine's values, with sessions as numbers:
//   {"console": 1,
//    "sessions": [{"uid": 0, "session": 1}, {"uid": 65534, "session": 2}],
//    "signed_in": [{"session": 1, "uid": 1000, "logon": 7, "token": "limited",
//                   "linked": {"uid": 0, "token": "full"}, "display": ":0",
//                   "xauthority": "/home/u/.Xauthority", "runtime_dir": "/run/user/1000"}]}
// A signed-in user counts as being in that session too.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace varoplatform::sessions {

// A session's name: logind's ("2", "c1"), or the simulated machine's number as text.
using SessionId = std::string;

// Whether a text may be a session's name: 1 to 64 ASCII letters and digits, as logind's are.
bool valid_name(std::string_view name);

// The session a process of that user is in: logind's session of the process, else (a process
// no session holds, as the user's own service manager starts them, or a program the host's
// service started for the user) the user's graphical session. None when the system keeps none.
std::optional<SessionId> session_of(uint32_t pid, uint32_t uid);

// This process's session: session_of for it, but for the service's host (root in the host
// service's unit, which no session holds) the console session the service started it for, as
// the service hands it over in VAROPANE_CONSOLE_SESSION.
std::optional<SessionId> own_session();

// The session that has the PC's screen and keyboard: the active session of seat0 when it shows
// on an X display, a sign-in screen's included; none when no such session has them.
std::optional<SessionId> console_session();

// What rights a signed-in user's processes start with: an administrator's full rights, an
// administrator's reduced rights (whose full rights are another account, `linked`), or a
// standard user's.
enum class Rights { standard, full, limited };

struct Account {
  uint32_t uid = 0;
  Rights rights = Rights::standard;
};

// A session's screen: its X display and the key to it.
struct Screen {
  std::string display;     // empty when the session has none
  std::string xauthority;  // the file with the key to that display; empty when none is known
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

// The screen of a session, a sign-in screen's too; none when the session is not known. On a
// real system the display is logind's and the key file the one the session's leader was given
// (XAUTHORITY in its environment), else one another of the session's processes was given, else
// the one the display's X server was started with (its -auth), else the session user's
// ~/.Xauthority when there is one.
std::optional<Screen> screen_of(const SessionId& session);

// Who is signed in to that session; none when nobody is: a sign-in screen (logind's class
// "greeter"), a session on its way out, or one the system will not say about. On a real system
// the screen is screen_of's and the runtime folder /run/user/UID when it exists.
std::optional<SignedIn> signed_in(const SessionId& session);

// The sign-in a session holds now (SignedIn::logon_id), without its screen: none when nobody is
// signed in there, as signed_in says. Cheap enough to ask every second.
std::optional<uint64_t> logon_of(const SessionId& session);

// Whether an account is one of this PC's administrators: root, or a member of the groups that
// may become root (sudo, wheel). `groups` holds the account's primary and supplementary groups.
bool is_administrator(uint32_t uid, std::span<const uint32_t> groups);

// Whether this process runs in the host service's unit (varopane-host.service): only systemd,
// as root, places a process there.
bool in_host_service();

}  // namespace varoplatform::sessions
