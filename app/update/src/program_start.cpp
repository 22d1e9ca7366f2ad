// posix_spawn for the updater's children: no fork of a threaded process, descriptors set up
// by the spawn's file actions.
#include "program_start.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace update {
namespace {

// The returned pointers lead into storage, which must outlive the spawn and stay unchanged. It is
// filled completely before any pointer is taken, because growth would move the strings.
std::vector<char*> argv_of(const std::filesystem::path& program, const std::vector<std::string>& args,
                           std::vector<std::string>& storage) {
  storage.clear();
  storage.push_back(program.string());
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

varo::Result<Finished> run_captured(const std::filesystem::path& program, const std::vector<std::string>& args) {
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 copy on descriptor 2 does not
  // inherit the flag and survives.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return varo::system_error("could not make a pipe", errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  std::vector<std::string> storage;
  std::vector<char*> argv = argv_of(program, args, storage);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return varo::fail(varo::Error(std::strerror(rc)));
  }
  Finished out;
  char buffer[4096];
  // Reads to the end of the output before waiting: a child blocked on a full pipe would never
  // exit. Reading also goes on once the limit is reached, and the text can end up to one buffer
  // short of 65536 + 4096 bytes.
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // What a child says is bounded: enough for an error chain, never all of a runaway's output.
    if (out.errors.size() < 65536) out.errors.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit with 3 gives 3; a child killed by a signal has no exit code and gives -1.
  out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// Success means that the program was started; its exit code is not collected.
varo::Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own detaches the child from the caller's terminal and process group, so
  // signals sent to that group do not reach it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<std::string> storage;
  std::vector<char*> argv = argv_of(program, args, storage);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return varo::fail(varo::Error(std::strerror(rc)));
  return varo::ok();
}

}  // namespace update
