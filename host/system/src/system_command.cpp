// Starting a helper program of the system folder and collecting what it prints.
#include "host/system/system_command.h"

#include <cstdlib>

#include "platform/system/process.h"

namespace varopane::host {

namespace main {

SystemCommand system_command(std::string_view name) {
  const char* dir = std::getenv(kSystemDirVariable);
  std::filesystem::path folder;
  if (dir && *dir == '/') folder = dir;
  else folder = "/nonexistent/varopane-no-system-folder";
  return SystemCommand(folder / std::string(name));
}

}  // namespace main

varo::Result<ProcessOutput> SystemCommand::output() const {
  namespace process = varoplatform::process;
  auto ran = process::run_captured(program_, args_, process::CaptureOptions{.folder = folder_});
  if (!ran) return varo::fail(std::move(ran).error().context("could not start " + program_.string()));
  return ProcessOutput{ran->exit_code, std::move(ran->out), std::move(ran->err)};
}

}  // namespace varopane::host