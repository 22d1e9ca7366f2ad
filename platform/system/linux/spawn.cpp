// posix_spawn with its file actions and attributes, and the wait for a child's end.
#include "spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

// Starts a child with posix_spawn and turns its wait status into an exit code and signal. Words
// owns the strings and pointers passed as arguments, so it must outlive the spawn_with call. The
// pid that call fills in is what wait_for_end takes to reap the child.
extern char** environ;

namespace varoplatform::process {

Words::Words(std::vector<std::string> words) : texts_(std::move(words)) {
  // Taken once texts_ is in its final place: short strings keep their characters inside the
  // object, so growing the vector later would leave these pointers dangling.
  for (auto& w : texts_) pointers_.push_back(w.data());
  pointers_.push_back(nullptr);
}

Words::Words(const std::filesystem::path& program, const std::vector<std::string>& args)
    : Words([&] {
        std::vector<std::string> words{program.string()};
        words.insert(words.end(), args.begin(), args.end());
        return words;
      }()) {}

namespace {

// A shared stream (-2) matches neither branch, so the child simply inherits the descriptor.
void add_stream(posix_spawn_file_actions_t& actions, int target, StreamTo to) {
  if (to.fd == StreamTo::null_device().fd)
    posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
  else if (to.fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, to.fd, target);
}

}  // namespace

int spawn_with(const SpawnSetup& setup, const Words& program, char* const* envp, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  add_stream(actions, 1, setup.out);
  // Actions run in the order added: descriptor(1) here means the child's already redirected
  // output, not this process's.
  add_stream(actions, 2, setup.err);
  if (setup.folder) posix_spawn_file_actions_addchdir_np(&actions, setup.folder->c_str());
  short flags = 0;
  if (setup.new_session) flags |= POSIX_SPAWN_SETSID;
  if (setup.default_signals) {
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Without these flags posix_spawn ignores the two sets stored above.
    flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  }
  posix_spawnattr_setflags(&attr, flags);
  int rc = ::posix_spawn(&pid, program.first(), &actions, &attr, program.pointers(), envp ? envp : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

std::optional<Ended> wait_for_end(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  Ended ended;
  if (WIFEXITED(status)) {
    ended.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    ended.signal = WTERMSIG(status);
    // The shell's convention: SIGKILL (9) gives 137.
    ended.exit_code = 128 + ended.signal;
  }
  return ended;
}

}  // namespace varoplatform::process
