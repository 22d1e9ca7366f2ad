// Processes around the host: this program's own file, starting a program detached from this
// one, running one to its end with what it printed, waiting for another process to end, the
// lock file that keeps a second host off a state folder, and stop signals for a loop. The real backend is Linux's; the
// simulated one records what it was asked. Every child of the program is started here, with
// posix_spawn (no fork of a threaded process).
#pragma once

#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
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

// Where a detached program's standard error goes: this process's own, or the null device.
enum class ErrorsTo { shared, nowhere };

class Launcher {
 public:
  virtual ~Launcher() = default;
  // The file this process was started from.
  [[nodiscard]] virtual varo::Result<std::filesystem::path> program_path() = 0;
  // Starts the program in a session of its own, standard input and output on the null device,
  // standard error as `errors` says; it is not waited for and outlives this process.
  [[nodiscard]] virtual varo::Status spawn_detached(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args, ErrorsTo errors) = 0;
};

// posix_spawn with a new session, from /proc/self/exe.
std::shared_ptr<Launcher> linux_launcher();

// Records every start; starts nothing. `fail_with` makes every start fail with that text.
class SimLauncher final : public Launcher {
 public:
  struct Start {
    std::filesystem::path program;
    std::vector<std::string> args;
    ErrorsTo errors = ErrorsTo::shared;
  };
  varo::Result<std::filesystem::path> program_path() override;
  varo::Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                              ErrorsTo errors) override;
  std::vector<Start> starts() const;

  std::filesystem::path program = "/opt/varopane/varopane";
  std::string fail_with;

 private:
  mutable std::mutex mu_;
  std::vector<Start> starts_;
};

// What a program that ran to its end left behind.
struct Finished {
  int exit_code = -1;  // 128 + the signal when a signal ended it
  int signal = 0;      // the signal that ended it; 0 when it exited
  std::string out;     // its standard output, when kept
  std::string err;     // its standard error
};

struct CaptureOptions {
  std::filesystem::path folder;   // its current folder; empty: this process's
  bool keep_output = true;        // false: standard output goes to the null device
  size_t limit = SIZE_MAX;        // bytes kept of each stream; the rest is read and dropped
};

// Runs `program` with `args` and no input to its end. Errors: the system's reason the program
// could not start ("No such file or directory"), or "could not make a pipe: ...".
[[nodiscard]] varo::Result<Finished> run_captured(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args,
                                                  const CaptureOptions& options = {});

// Starts `program` with `args` in a session of its own, standard input and output on the null
// device and standard error shared (or on the null device too with `quiet`), in `folder` when
// one is given; never waited for.
// Error: "could not start {program}" with the system's reason as its cause.
[[nodiscard]] varo::Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                                          bool quiet = false,
                                          const std::optional<std::filesystem::path>& folder = std::nullopt);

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

// Stop signals (SIGINT, SIGTERM, ...) as a descriptor that turns readable once one arrives, for
// a loop that waits on descriptors and ends in order. One at a time in a process; the signals'
// earlier handling comes back when it goes.
class StopSignals {
 public:
  explicit StopSignals(std::initializer_list<int> signals);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // -1 when the signals could not be caught.
  int fd() const { return read_.get(); }
  // The first signal that arrived since the last call, if any; never blocks.
  std::optional<int> taken();

 private:
  OwnedFd read_, write_;
  std::vector<std::pair<int, struct sigaction>> earlier_;
};

// The system's message for an error number, with its code: "No such process (os error 3)".
std::string system_text(int errnum);

}  // namespace varoplatform::process
