// The simulated service manager: the service is a real child process of this one.
#include "platform/system/sim_service_control.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

// Runs the service as a child process: start() spawns it, running() polls it, and stop() signals
// it and collects its exit. The shared state is pid_, negative when there is no child, and lock_
// guards it. The two waiting methods take the lock afresh for each poll, so another thread can
// start or stop the service between polls.
extern char** environ;

namespace varoplatform {

SimServiceControl::SimServiceControl(std::filesystem::path program, std::vector<std::string> args, bool installed)
    : program_(std::move(program)), args_(std::move(args)), installed_(installed) {}

SimServiceControl::~SimServiceControl() { (void)stop(); }

// The caller must hold lock_. A child that has ended is reaped here and pid_ cleared, so a stale
// id is not signalled later.
bool SimServiceControl::running_locked() {
  if (pid_ < 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

bool SimServiceControl::running() {
  std::lock_guard l(lock_);
  return running_locked();
}

int SimServiceControl::starts() {
  std::lock_guard l(lock_);
  return starts_;
}

// Only waits, without asking the service to stop. The state is checked before the time, so a limit
// of 0 still gets one check; the 200 ms sleep can carry the wait past the limit.
varo::Result<bool> SimServiceControl::wait_stopped(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

varo::Status SimServiceControl::start() {
  std::lock_guard l(lock_);
  if (!installed_) return varo::fail("the service is not installed");
  if (running_locked()) return varo::fail("the service is already running");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 0 is opened for reading, 1 and 2 for writing, so the child does not share this
  // process's standard streams.
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
  std::vector<std::string> words{program_.string()};
  words.insert(words.end(), args_.begin(), args_.end());
  // These pointers lead into the strings of `words`, which must stay unchanged until the spawn
  // returns. The closing null marks the end of the list.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, program_.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself instead of setting errno. pid_ is reset because
  // its content is unspecified after a failure.
  if (rc != 0) {
    pid_ = -1;
    return varo::fail(std::strerror(rc));
  }
  ++starts_;
  return varo::ok();
}

// A service that already runs makes start() fail, and that error is returned. False means the
// child ended within `stay`.
varo::Result<bool> SimServiceControl::start_and_wait_running(std::chrono::milliseconds stay) {
  if (varo::Status s = start(); !s) return std::move(s).error();
  const auto end = std::chrono::steady_clock::now() + stay;
  while (std::chrono::steady_clock::now() < end) {
    if (!running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return running();
}

varo::Status SimServiceControl::stop() {
  std::lock_guard l(lock_);
  if (!running_locked()) return varo::ok();
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Allows about 2 seconds (100 polls of 20 ms) for SIGTERM to work before SIGKILL. lock_ is held
  // throughout, so running() and starts() on other threads wait as well.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return varo::ok();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return varo::ok();
}

}  // namespace varoplatform
