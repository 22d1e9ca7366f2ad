// Small helpers for tests: temporary folders, free loopback ports, child processes that are
// always stopped, and waiting for a condition with a deadline (never a fixed sleep).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varo::testkit {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A TCP or UDP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();
int free_udp_port();

// A child process started with execvp; killed (SIGTERM, then SIGKILL) and reaped when dropped.
// Its standard output and error go to `log` when given, else are inherited.
class Child {
 public:
  // With `with_stdin` the child reads its standard input from a pipe the test writes to.
  Child(std::vector<std::string> argv, std::optional<std::filesystem::path> log = std::nullopt,
        std::vector<std::string> extra_env = {}, bool with_stdin = false);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  bool running();
  // Sends SIGTERM and waits up to `grace` before SIGKILL; returns the exit status.
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  // Waits for the child to end by itself; nullopt when the time ran out.
  std::optional<int> wait(std::chrono::milliseconds limit);
  void kill_now();
  // Writes to the child's standard input (with_stdin only); false when it could not.
  bool write_stdin(std::string_view text);
  void close_stdin();

 private:
  int pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> status_;
};

// Runs a command to completion through /bin/sh; returns its exit code and output.
struct CommandResult {
  int code = -1;
  std::string output;
};
CommandResult run_command(const std::string& command);

// Polls `cond` every few milliseconds until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

// True when a program is on PATH.
bool have_program(const std::string& name);

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);

}  // namespace varo::testkit
