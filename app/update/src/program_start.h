// Starting programs for the updater: one run waited for with its error output read, and one
// detached start (its own session, no standard streams) that is never waited for.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace update {

struct Finished {
  int exit_code = -1;    // -1 when a signal ended it
  std::string errors;    // what it wrote to standard error
};

// Runs `program` with `args`, standard input and output on /dev/null, and waits for it.
[[nodiscard]] varo::Result<Finished> run_captured(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args);

// Starts `program` with `args` in a new session, standard streams on /dev/null, not waited for
// (the child is reaped by init once this process is gone; a SIGCHLD handler is not needed since
// the updater process ends soon after).
[[nodiscard]] varo::Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace update
