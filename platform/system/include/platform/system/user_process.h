// Starting a program as another user, at that user's screen: the window a service's host shows
// to whoever is signed in. Needs root (or the right to change ids).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/system/process.h"

namespace varoplatform::process {

// Whose program it is and where it shows.
struct RunAs {
  uint32_t uid = 0;
  std::string display;      // DISPLAY for the program; empty: none
  std::string xauthority;   // XAUTHORITY; empty: none
  std::string runtime_dir;  // XDG_RUNTIME_DIR; empty: /run/user/UID when it exists
};

// Starts `program` with `args` as that user: their primary group and supplementary groups, and
// an environment of their own (HOME, USER, LOGNAME, SHELL, PATH, DISPLAY, XAUTHORITY, XDG_RUNTIME_DIR
// when it exists) plus this program's own VAROPANE_ settings; nothing else of this process's
// environment goes with it. Standard input and output on the null device, standard error
// shared; a session of its own. The ids are changed on a thread of its own, which ends with
// them, so the rest of this process keeps its user. Inside the host service's unit the program
// runs as a unit of its own (varopane-WORD-UID-PID-N.service, kept only when it failed), so that it
// has the user's home and /tmp, not the service's protected view; its standard error goes to
// the journal.
// Gives a pidfd of the started process: readable once it has ended.
// Errors: "no environment for that user" (with the reason as cause: "no user with id N"),
// "could not take on that user's ids" (with the system's error), "could not start PROGRAM"
// (with the system's error, or systemd's).
[[nodiscard]] varo::Result<OwnedFd> spawn_as_user(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args, const RunAs& user);

// Runs `step` in a child of this process that has taken on that user's groups and ids, with
// HOME, USER and LOGNAME of theirs, XDG_RUNTIME_DIR (as for spawn_as_user) and no
// XDG_CONFIG_HOME, the rest of this process's environment and its standard streams; waits for
// it and gives the step's result. Meant for a command run as root for a user (sudo, pkexec)
// whose step belongs to that user: what it writes is theirs, the servers it reaches theirs.
// Errors: as spawn_as_user's, and "the step as that user did not finish" when the child ended
// without a result.
[[nodiscard]] varo::Status run_as_user(const RunAs& user, const std::function<varo::Status()>& step);

// Runs `program` with `args` as that user to its end, with that user's environment as above and
// this process's standard output and error, in this process's session (a command done for the
// user who ran sudo, say). Gives its exit code (128 + the signal that ended it). Errors as above.
[[nodiscard]] varo::Result<int> run_as_user(const std::filesystem::path& program, const std::vector<std::string>& args,
                                            const RunAs& user);

// Whether the process behind a pidfd has ended; it is reaped when it has (a child of this
// process). A descriptor that cannot be asked counts as ended.
bool has_ended(const OwnedFd& process);

}  // namespace varoplatform::process
