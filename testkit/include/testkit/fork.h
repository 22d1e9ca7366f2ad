// A forked child for two-process tests: it runs a body that reports through a pipe, and is
// killed and reaped when dropped. The child ends with _exit, so nothing of the parent's state
// is torn down twice.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace varo::testkit {

class Forked {
 public:
  // Runs body(fd) in a child; fd is the write end of the pipe to this process.
  explicit Forked(const std::function<void(int)>& body);
  ~Forked();
  Forked(const Forked&) = delete;
  Forked& operator=(const Forked&) = delete;

  pid_t pid() const { return pid_; }
  // One line from the child, without its line feed. When `limit` passes first, an empty text,
  // and what came of the line so far waits for the next call; when the child closes its end,
  // whatever is left.
  std::string line(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Everything the child wrote, once it closed its end (or `limit` passed).
  std::string report(std::chrono::milliseconds limit = std::chrono::seconds(15));
  // Waits for the child to end by itself: its exit code, or -1.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  void kill();

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string pending_;
};

// Writes one line to a report descriptor (from the child).
void say(int fd, const std::string& text);

}  // namespace varo::testkit
