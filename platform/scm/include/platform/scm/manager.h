// The simulated service manager's loop: one thread that answers callers on its socket, hears
// its services on theirs, and reaps, restarts and stops their processes.
#pragma once

#include <filesystem>

namespace varopane::scm {

struct ManagerOptions {
  // Where the records are kept (made root's, 0700): /var/lib/varopane-scm when not given.
  std::filesystem::path folder;
  // The socket callers reach it on: the client's place (VAROPANE_SCM_SOCKET, else
  // scm.sock in the runtime folder) when not given.
  std::filesystem::path socket;
};

// Runs until SIGTERM or SIGINT, then gives each running service its shutdown control and
// 10 s to end. Returns the process's exit code.
int serve(const ManagerOptions& options);

}  // namespace varopane::scm
