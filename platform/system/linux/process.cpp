// Processes on Linux: /proc/self/exe, posix_spawn with POSIX_SPAWN_SETSID, pidfd_open and flock.
#include "platform/system/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "spawn.h"

namespace varoplatform::process {

// Starts programs, waits for them, takes file locks and turns signals into bytes a caller can
// collect. run_captured and start_detached both fill a SpawnSetup and go through spawn_with; the
// first drains the child's pipes and then reaps it, the second returns once the child is started.
// Descriptors handed to callers travel in OwnedFd, which closes its descriptor when it is
// destroyed or overwritten. StopSignals shares stop_write with its handler, so one live instance
// at a time owns the signals.
OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  // Assigning an object to itself would otherwise close the descriptor and then keep its dead
  // number.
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

class LinuxLauncher final : public Launcher {
 public:
  varo::Result<std::filesystem::path> program_path() override {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return varo::fail("could not find this program's file: " + ec.message());
    return path;
  }

  varo::Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                              ErrorsTo errors) override {
    return start_detached(program, args, errors == ErrorsTo::nowhere);
  }
};

}  // namespace

std::string system_text(int errnum) {
  return varo::errno_text(errnum) + " (os error " + std::to_string(errnum) + ")";
}

std::shared_ptr<Launcher> linux_launcher() { return std::make_shared<LinuxLauncher>(); }

// The descriptor refers to the process itself, so a later reuse of the pid does not mislead a
// waiter. Zero and negative pids are answered here as "no such process", without asking the
// kernel.
varo::Result<OwnedFd> open_for_waiting(int pid) {
  if (pid <= 0) return varo::fail(system_text(ESRCH));
  int fd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return varo::fail(system_text(errno));
  return OwnedFd(fd);
}

// A pidfd turns readable when its process ends. The wait has no time limit, and a signal that
// interrupts it only starts it again.
void wait_until_ended(const OwnedFd& process) {
  pollfd p{process.get(), POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

varo::Result<OwnedFd> lock_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return varo::fail(system_text(errno));
  OwnedFd owned(fd);
  // The lock belongs to the open descriptor, so it lasts as long as the returned OwnedFd. If
  // another holder has it, this fails at once instead of waiting, and owned closes the file.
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
  if ((options.keep_output && ::pipe2(out_pipe.data(), O_CLOEXEC) != 0) || ::pipe2(err_pipe.data(), O_CLOEXEC) != 0) {
    // Kept before close_all, whose close calls may change errno.
    int e = errno;
    close_all();
    return varo::fail(varo::system_error("could not make a pipe", e));
  }
  SpawnSetup setup;
  setup.out = options.keep_output ? StreamTo::descriptor(out_pipe[1]) : StreamTo::null_device();
  setup.err = StreamTo::descriptor(err_pipe[1]);
  if (!options.folder.empty()) setup.folder = options.folder;
  pid_t pid = -1;
  int rc = spawn_with(setup, Words(program, args), nullptr, pid);
  // The parent's copies of the write ends must go, or the reads below would never see end of file.
  // Setting them to -1 keeps close_all from closing the same numbers twice.
  for (int* fd : {&out_pipe[1], &err_pipe[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (rc != 0) {
    close_all();
    return varo::fail(varo::errno_text(rc));
  }

  Finished result;
  // Both pipes are read in one loop, since a child blocked on a full pipe would never finish the
  // other. Without keep_output the first entry is -1, which poll ignores, and one open end is
  // counted.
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
        into[i]->append(buf, std::min(room, size_t(n)));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // poll skips it; close_all closes the descriptor
        --open_ends;
      }
    }
  }
  // Closed before the wait: if poll failed and the loop stopped early, a child still writing gets
  // an error instead of blocking for good on a full pipe.
  close_all();
  auto ended = wait_for_end(pid);
  if (!ended) return varo::fail(varo::system_error("could not wait for " + program.string(), errno));
  result.exit_code = ended->exit_code;
  result.signal = ended->signal;
  return result;
}

varo::Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& args, bool quiet,
                            const std::optional<std::filesystem::path>& folder) {
  SpawnSetup setup;
  setup.err = quiet ? StreamTo::null_device() : StreamTo::shared();
  setup.folder = folder;
  setup.new_session = true;
  pid_t pid = 0;
  int rc = spawn_with(setup, Words(program, args), nullptr, pid);
  if (rc != 0)
    return varo::fail(varo::Error(varo::errno_text(rc)).context("could not start " + program.string()));
  // The child is never waited for; it is reaped when this process ends, or by init after.
  return varo::ok();
}

int self_id() { return int(::getpid()); }

namespace {
// The write end the handler writes the signal's number to; no destructor, as a handler may
// still run while the process exits.
std::atomic<int> stop_write{-1};

// Runs inside a signal handler, so it does no more than an atomic load and a write. errno is put
// back because the interrupted code may be about to read it.
void on_stop_signal(int number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  (void)!::write(stop_write.load(), &byte, 1);
  errno = saved;
}
}  // namespace

StopSignals::StopSignals(std::initializer_list<int> signals) {
  int fds[2];
  // Non-blocking at both ends: a full pipe cannot hang the handler, and taken() returns when the
  // pipe is empty.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  OwnedFd read_end(fds[0]), write_end(fds[1]);
  int expected = -1;
  // Claimed before any handler is installed, so the handler finds a valid descriptor. The loser's
  // pipe closes on return, its read_ stays unset and no signal is touched.
  if (!stop_write.compare_exchange_strong(expected, write_end.get())) return;  // another one is live
  read_ = std::move(read_end);
  write_ = std::move(write_end);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : signals) {
    struct sigaction old {};
    // Only signals whose handler was really replaced are remembered for restoring.
    if (::sigaction(number, &action, &old) == 0) earlier_.emplace_back(number, old);
  }
}

StopSignals::~StopSignals() {
  // Earlier handlers come back first, while the pipe is still open; the members close it after
  // this body. An instance that lost the claim has no write end and leaves the live one's number
  // alone.
  for (auto& [number, old] : earlier_) ::sigaction(number, &old, nullptr);
  if (write_.get() >= 0) stop_write.store(-1);
}

// Empties the pipe but reports the oldest signal only: bytes 15 and 2 give 15, and the next call
// gives none until another signal comes.
std::optional<int> StopSignals::taken() {
  if (read_.get() < 0) return std::nullopt;
  std::optional<int> first;
  unsigned char bytes[16];
  for (;;) {
    ssize_t n = ::read(read_.get(), bytes, sizeof bytes);
    if (n <= 0) break;
    if (!first) first = int(bytes[0]);
  }
  return first;
}

}  // namespace varoplatform::process
