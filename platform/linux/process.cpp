// Processes on Linux: /proc/self/exe, posix_spawn with POSIX_SPAWN_SETSID, pidfd_open and flock.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

// Starts other programs, either detached or with their output collected, and gives the means to
// wait for a process or to hold a lock file. Both ways of starting build their arguments with
// argv_of, describe the child's descriptors as spawn file actions and pass this process's
// environment on. run_captured reads the child's pipes to their end and then reaps it, while
// start_detached returns as soon as the child is started. Descriptors that outlive a call are
// handed out as OwnedFd, which closes them when it is destroyed.
extern char** environ;

namespace varoplatform::process {

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  // Without this check, moving an object onto itself would close the descriptor it is to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The program's argument vector; `words` keeps the texts it points into.
std::vector<char*> argv_of(const std::filesystem::path& program, const std::vector<std::string>& args,
                           std::vector<std::string>& words) {
  words.clear();
  words.push_back(program.string());
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken once `words` is complete: adding a text later could move the others and
  // leave these dangling. The caller keeps `words` alive until the spawn has returned.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return argv;
}

std::string errno_text(int errnum) {
  char buf[256];
  // This is the GNU strerror_r, whose returned pointer may be to a fixed text and not to `buf`, so
  // the return value is what counts.
  return strerror_r(errnum, buf, sizeof buf);
}

class LinuxLauncher final : public Launcher {
 public:
  varo::Result<std::filesystem::path> program_path() override {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return varo::fail("could not find this program's file: " + ec.message());
    return path;
  }

  varo::Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) override {
    return start_detached(program, args);
  }
};

}  // namespace

std::string system_text(int errnum) {
  char buf[256];
  const char* text = strerror_r(errnum, buf, sizeof buf);
  // For ENOENT this gives "No such file or directory (os error 2)".
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

std::shared_ptr<Launcher> linux_launcher() { return std::make_shared<LinuxLauncher>(); }

varo::Result<OwnedFd> open_for_waiting(int pid) {
  if (pid <= 0) return varo::fail(system_text(ESRCH));
  // The descriptor stays with this one process, even if its number is given to another later.
  int fd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return varo::fail(system_text(errno));
  return OwnedFd(fd);
}

void wait_until_ended(const OwnedFd& process) {
  // A pidfd becomes readable when its process ends; -1 means no time limit, and a signal only
  // restarts the wait.
  pollfd p{process.get(), POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

varo::Result<OwnedFd> lock_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return varo::fail(system_text(errno));
  // Owned before flock, so a refused lock closes the file as well. The lock lasts as long as this
  // open file does, so the caller must keep the result; with LOCK_NB a lock held elsewhere fails
  // at once.
  OwnedFd owned(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return varo::fail(system_text(errno));
  return owned;
}

varo::Result<Finished> run_captured(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const CaptureOptions& options) {
  std::array<int, 2> out_pipe{-1, -1}, err_pipe{-1, -1};
  auto close_all = [&] {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      if (fd >= 0) ::close(fd);
  };
  // The child gets its ends through dup2, and those copies do not carry O_CLOEXEC; the originals
  // close by themselves at exec.
  if ((options.keep_output && ::pipe2(out_pipe.data(), O_CLOEXEC) != 0) || ::pipe2(err_pipe.data(), O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return varo::fail(varo::system_error("could not make a pipe", e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.keep_output)
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.folder.c_str());
  std::vector<std::string> words;
  auto argv = argv_of(program, args, words);
  pid_t pid = -1;
  // posix_spawn returns its error number and need not set errno, hence errno_text(rc) below.
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // This process must let go of its write ends before reading, or the pipes would never report
  // their end.
  for (int* fd : {&out_pipe[1], &err_pipe[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (rc != 0) {
    close_all();
    return varo::fail(errno_text(rc));
  }

  Finished result;
  // Without keep_output the first descriptor is -1, which poll skips, and one open end is counted
  // instead of two.
  std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  std::array<std::string*, 2> into{&result.out, &result.err};
  int open_ends = options.keep_output ? 2 : 1;
  while (open_ends > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        // What a child says is bounded where the caller asks: never all of a runaway's output.
        size_t room = options.limit - std::min(options.limit, into[i]->size());
        // With a limit of 10000 and 8192 bytes kept, a read of 4096 adds 1808. What is over the
        // limit is still read and dropped, so the child does not block on a full pipe.
        into[i]->append(buf, std::min(room, size_t(n)));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // poll skips it; close_all closes the descriptor
        --open_ends;
      }
    }
  }
  close_all();
  int status = 0;
  // Waiting comes after reading: a child blocked on a full pipe would never end.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return varo::fail(varo::system_error("could not wait for " + program.string(), errno));
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    // The shell's convention: a child ended by SIGKILL, signal 9, gives 137.
    result.exit_code = 128 + result.signal;
  }
  return result;
}

varo::Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& args, bool quiet,
                            const std::optional<std::filesystem::path>& folder) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Unless quiet, the child keeps this process's error output.
  if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (folder) posix_spawn_file_actions_addchdir_np(&actions, folder->c_str());
  // A session of its own takes the child off this process's terminal, so a hangup there does not
  // reach it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<std::string> words;
  auto argv = argv_of(program, args, words);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return varo::fail(varo::Error(errno_text(rc)).context("could not start " + program.string()));
  // The child is never waited for; it is reaped when this process ends, or by init after.
  return varo::ok();
}

int self_id() { return int(::getpid()); }

}  // namespace varoplatform::process
