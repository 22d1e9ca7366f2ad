// Programs of the system folder run as child processes: the folder is the one VAROPANE_SYSTEM_DIR
// names; the caller adds arguments, runs the program and collects its exit status and output.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace varopane {

struct ProcessOutcome {
  int exit_code = -1;  // -1 when a signal ended it
  std::string output;  // standard output and standard error together
  // "exit code: N", as the user reads it.
  std::string status() const;
};

struct ProcessCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> folder;  // its current folder; else this process's

  ProcessCommand& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  // Starts the program and waits for it to end; an error when it cannot be started.
  [[nodiscard]] varo::Result<ProcessOutcome> run() const;
};

namespace main {
// A command for the program of this name in the system folder; when no folder is known, a
// path that cannot exist, so that starting it fails.
ProcessCommand system_command(const std::string& name);
}  // namespace main

}  // namespace varopane
