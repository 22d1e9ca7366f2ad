// Starting a helper program of the system folder and collecting what it prints.
#include "host/system_command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "base/scope_guard.h"

// Finds a program in the configured folder, runs it to its end and returns its exit code with both
// output streams, kept apart. system_command builds the path; output starts the child with this
// process's environment, drains its two pipes until both close, and only then waits for its exit
// status.
extern char** environ;

namespace varopane {

namespace main {

SystemCommand system_command(std::string_view name) {
  const char* dir = std::getenv(kSystemDirVariable);
  std::filesystem::path folder;
  // Only an absolute path is accepted; an unset, empty or relative value gives a folder meant not
  // to exist.
  if (dir && *dir == '/') folder = dir;
  else folder = "/nonexistent/varopane-no-system-folder";
  return SystemCommand(folder / std::string(name));
}

}  // namespace main

varo::Result<ProcessOutput> SystemCommand::output() const {
  std::string what = "could not start " + program_.string();
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of started programs; the copies made on 1 and 2 do not carry
  // the flag, so the child can still write.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return varo::fail(varo::system_error("pipe", errno).context(what));
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    close(out_pipe[0]);
    close(out_pipe[1]);
    return varo::fail(varo::system_error("pipe", e).context(what));
  }
  varo::ScopeGuard close_read([&] {
    close(out_pipe[0]);
    close(err_pipe[0]);
  });

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!folder_.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder_.c_str());
  std::vector<std::string> words;
  words.push_back(program_.string());
  words.insert(words.end(), args_.begin(), args_.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends must be closed before reading, or the pipes would never report their
  // end.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawned != 0) return varo::fail(varo::system_error("spawn", spawned).context(what));

  ProcessOutput result;
  std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  std::array<std::string*, 2> into{&result.out, &result.err};
  int open_ends = 2;
  while (open_ends > 0) {
    // Both pipes are watched together: reading one to its end first could block forever while the
    // child waits on the other, full one.
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, size_t(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // poll skips it; the guard closes the real descriptor
        --open_ends;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return varo::fail(varo::system_error("waitpid", errno).context(what));
  }
  // A signal is reported as 128 plus its number, so signal 9 gives 137.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.exit_code = 128 + WTERMSIG(status);
  return result;
}

}  // namespace varopane
