// The `setup` command: the administrator's half of an install the window asked for. Everything
// it prints goes to setup.log in the program folder, whose last "Error:" line the window shows.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "host/system/administrator.h"
#include "host/system/command_options.h"
#include "host/setup/install.h"
#include "platform/core/paths.h"
#include "platform/system/process.h"

namespace varopane::host::main {

varo::Status setup_command(std::span<const std::string> args) {
  std::optional<uint32_t> window;
  if (!args.empty()) {
    auto pid = parse_u32(args.front());
    if (!pid) return std::move(pid).error().context("setup takes the process id of the window that asked");
    window = *pid;
  }
  if (auto admin = ::varopane::host::service::require_administrator(); !admin) return admin;
  const auto folder = varoplatform::paths::program_dir();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return varo::Error(ec.message()).context("could not create " + folder.string());
  // A fresh log for every run: an old one would speak for a run that did not happen.
  const auto log = folder / "setup.log";
  std::filesystem::remove(log, ec);
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    return varo::Error(varoplatform::process::system_text(errno)).context("could not write " + log.string());
  }
  std::fflush(stdout);
  std::fflush(stderr);
  (void)::dup2(fd, 1);
  (void)::dup2(fd, 2);
  ::close(fd);
  auto installed = install({}, window);
  if (!installed) {
    std::string line = "Error: " + installed.error().text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    std::exit(1);
  }
  return varo::ok();
}

}  // namespace varopane::host::main
