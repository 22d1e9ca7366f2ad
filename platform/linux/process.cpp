// Processes on Linux: /proc/self/exe, posix_spawn with POSIX_SPAWN_SETSID, pidfd_open and flock.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace varoplatform::process {

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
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

  varo::Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) override {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::vector<std::string> words;
    words.push_back(program.string());
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return varo::system_error("could not start " + program.string(), rc);
    // The child is never waited for; it is reaped when this process ends, or by init after.
    return varo::ok();
  }
};

}  // namespace

// The system's message for an error number, with its code: "No such process (os error 3)".
static std::string system_text(int errnum) {
  char buf[256];
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

std::shared_ptr<Launcher> linux_launcher() { return std::make_shared<LinuxLauncher>(); }

varo::Result<OwnedFd> open_for_waiting(int pid) {
  if (pid <= 0) return varo::fail(system_text(ESRCH));
  int fd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return varo::fail(system_text(errno));
  return OwnedFd(fd);
}

void wait_until_ended(const OwnedFd& process) {
  pollfd p{process.get(), POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

varo::Result<OwnedFd> lock_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return varo::fail(system_text(errno));
  OwnedFd owned(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return varo::fail(system_text(errno));
  return owned;
}

int self_id() { return int(::getpid()); }

}  // namespace varoplatform::process
