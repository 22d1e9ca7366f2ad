// The one posix_spawn behind every child the program starts: its argument vector, where its
// standard streams go, its folder, session and signals, set up and released in one place.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace varoplatform::process {

// A program's words and the null-ended pointers into them that posix_spawn and exec take.
class Words {
 public:
  explicit Words(std::vector<std::string> words);
  Words(const std::filesystem::path& program, const std::vector<std::string>& args);
  Words(const Words&) = delete;
  Words& operator=(const Words&) = delete;
  const char* first() const { return texts_.front().c_str(); }
  char* const* pointers() const { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

// Where one of the child's standard streams goes: the null device, this process's own, or a
// copy of a descriptor of this process.
struct StreamTo {
  static StreamTo null_device() { return {-1}; }
  static StreamTo shared() { return {-2}; }
  static StreamTo descriptor(int fd) { return {fd}; }
  int fd;
};

// How the child starts. Its standard input is always the null device.
struct SpawnSetup {
  StreamTo out = StreamTo::null_device();
  StreamTo err = StreamTo::null_device();
  std::optional<std::filesystem::path> folder;  // its current folder; none: this process's
  bool new_session = false;
  // No blocked signals and the usual dispositions, whatever the starting thread had.
  bool default_signals = false;
};

// Starts `program` (the first word) with that setup and environment (this process's when
// none). 0 with `pid` set, or the error number posix_spawn gave.
int spawn_with(const SpawnSetup& setup, const Words& program, char* const* envp, pid_t& pid);

// What a child that was waited for ended with.
struct Ended {
  int exit_code = -1;  // 128 + the signal when a signal ended it
  int signal = 0;      // the signal that ended it; 0 when it exited
};
// Waits for a child of this process to end, through interruptions; nothing, with errno set, when
// it cannot be waited for.
std::optional<Ended> wait_for_end(pid_t pid);

}  // namespace varoplatform::process
