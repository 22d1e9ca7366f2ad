// Login sessions: which one a process belongs to, so the host can tell a caller at its own
// screen from one elsewhere. Real: the kernel's audit session of the process
// (/proc/PID/sessionid, when set). Simulated: sessions.json in the machine folder
// (VAROPANE_MACHINE_DIR), which gives each user's session:
//   {"sessions": [{"uid": 0, "session": 1}, {"uid": 65534, "session": 2}]}
#pragma once

#include <cstdint>
#include <optional>

namespace varoplatform::sessions {

// The session of a process of that user; none when the system keeps none for it.
std::optional<uint32_t> session_of(uint32_t pid, uint32_t uid);

// Whether two processes are in one known session; unknown sessions are never the same.
bool same_session(uint32_t pid_a, uint32_t uid_a, uint32_t pid_b, uint32_t uid_b);

}  // namespace varoplatform::sessions
