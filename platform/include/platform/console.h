// Who is at this PC's screen: the session attached to the console and who is signed in to a
// session. Real: logind's active session of seat0 (its number is the session; each sign-in
// makes a new one). Simulated: console.json in the machine folder (VAROPANE_MACHINE_DIR):
//   {"console": 2, "sign_ins": [{"session": 2, "uid": 1000, "logon": 17, "linked_uid": 1001}]}
// where "logon" changes with every sign-in and "linked_uid" marks an administrator's full
// token, whose linked token (that uid) has no administrator rights.
#pragma once

#include <cstdint>
#include <optional>

namespace varoplatform::console {

// The session attached to the console; none when no session is.
std::optional<uint32_t> console_session();

struct SignIn {
  uint32_t uid = 0;
  uint64_t logon = 0;                   // changes with every sign-in
  std::optional<uint32_t> linked_uid;  // set when the token is an administrator's full one
};
// Who is signed in to the session; none when nobody is.
std::optional<SignIn> signed_in(uint32_t session);

}  // namespace varoplatform::console
