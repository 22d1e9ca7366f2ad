// Commands for the helper programs of the system folder (the virtual display's device and
// settings tools, archive and download tools): the folder is named once, by the environment,
// and a command never falls back to a search of the PATH.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varopane::host {

// What a finished program left behind.
struct ProcessOutput {
  int exit_code = -1;  // 128 + the signal when a signal ended it
  std::string out;
  std::string err;
};

// A program with its arguments, not yet started.
class SystemCommand {
 public:
  explicit SystemCommand(std::filesystem::path program) : program_(std::move(program)) {}
  SystemCommand& arg(std::string a) {
    args_.push_back(std::move(a));
    return *this;
  }
  // Runs it with `folder` as its current folder instead of this process's.
  SystemCommand& in(std::filesystem::path folder) {
    folder_ = std::move(folder);
    return *this;
  }
  const std::filesystem::path& program() const { return program_; }
  const std::vector<std::string>& args() const { return args_; }
  // Runs it to its end with no input, collecting its standard output and error. Fails with
  // "could not start {program}" and the system's reason when it cannot be started.
  [[nodiscard]] varo::Result<ProcessOutput> output() const;

 private:
  std::filesystem::path program_;
  std::vector<std::string> args_;
  std::filesystem::path folder_;
};

namespace main {

// The folder named by VAROPANE_SYSTEM_DIR (an absolute path).
inline constexpr const char* kSystemDirVariable = "VAROPANE_SYSTEM_DIR";

// The program `name` of the system folder; without a usable folder (the variable unset, empty
// or relative) a path that cannot exist, so that starting it fails.
SystemCommand system_command(std::string_view name);

}  // namespace main
}  // namespace varopane::host