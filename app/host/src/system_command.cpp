// Running programs of the system folder and waiting for them, with their output collected.
#include "host/system_command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace varopane {

std::string ProcessOutcome::status() const { return "exit code: " + std::to_string(exit_code); }

varo::Result<ProcessOutcome> ProcessCommand::run() const {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return varo::system_error("no pipe", errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (folder) posix_spawn_file_actions_addchdir_np(&actions, folder->c_str());
  std::vector<std::string> argv_store{program.string()};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return varo::system_error(program.string(), rc);
  }
  ProcessOutcome out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.output.append(buf, size_t(n));
  }
  ::close(pipe_fds[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  out.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

namespace main {

ProcessCommand system_command(const std::string& name) {
  const char* dir = std::getenv("VAROPANE_SYSTEM_DIR");
  if (!dir || !*dir) return {std::filesystem::path("/nonexistent/varopane-system") / name, {}, {}};
  return {std::filesystem::path(dir) / name, {}, {}};
}

}  // namespace main
}  // namespace varopane
