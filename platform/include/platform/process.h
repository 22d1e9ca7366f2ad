// Processes around the host: this program's own file, starting a program detached from this
// one, waiting for another process to end, and the lock file that keeps a second host off a
// state folder. The real backend is Linux's; the simulated one records what it was asked.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace varoplatform::process {

// An open descriptor, closed when dropped.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

class Launcher {
 public:
  virtual ~Launcher() = default;
  // The file this process was started from.
  [[nodiscard]] virtual varo::Result<std::filesystem::path> program_path() = 0;
  // Starts the program in a session of its own, standard input and output on the null device,
  // standard error shared; it is not waited for and outlives this process.
  [[nodiscard]] virtual varo::Status spawn_detached(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args) = 0;
};

// posix_spawn with a new session, from /proc/self/exe.
std::shared_ptr<Launcher> linux_launcher();

// Records every start; starts nothing. `fail_with` makes every start fail with that text.
class SimLauncher final : public Launcher {
 public:
  struct Start {
    std::filesystem::path program;
    std::vector<std::string> args;
  };
  varo::Result<std::filesystem::path> program_path() override;
  varo::Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) override;
  std::vector<Start> starts() const;

  std::filesystem::path program = "/opt/varopane/varopane";
  std::string fail_with;

 private:
  mutable std::mutex mu_;
  std::vector<Start> starts_;
};

// Opens another process for waiting only (a pidfd). Error: the system's, e.g. "No such process".
[[nodiscard]] varo::Result<OwnedFd> open_for_waiting(int pid);
// Blocks until the process behind a pidfd has ended.
void wait_until_ended(const OwnedFd& process);

// Opens (creating when missing, keeping its content) and locks a file for this process alone;
// fails with the system's error when another process holds it. Released when dropped, or by
// the system when the process dies.
[[nodiscard]] varo::Result<OwnedFd> lock_file(const std::filesystem::path& file);

// This process's id.
int self_id();

}  // namespace varoplatform::process
