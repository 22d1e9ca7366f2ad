// Forked children for two-process tests.
#include "testkit/fork.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

namespace varo::testkit {

// Runs a function in a forked child and carries its words to the parent over a pipe. The child
// writes with say() to the descriptor that body receives; the parent reads with line() or report()
// and ends with wait() or kill(). The parent closes its copy of the write end, or it would never
// see the end of the pipe. pending_ keeps the bytes of an unfinished line between reads, and pid_
// becomes -1 once the child is reaped.
Forked::Forked(const std::function<void(int)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  pid_ = ::fork();
  if (pid_ < 0) std::abort();
  if (pid_ == 0) {
    ::close(fds[0]);
    body(fds[1]);
    ::close(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  fd_ = fds[0];
}

Forked::~Forked() {
  kill();
  ::close(fd_);
}

void Forked::kill() {
  // A reaped child has pid_ -1, and kill(-1, ...) would signal every process this one may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Reads one byte within the time left; 1 read, 0 the end, -1 nothing yet.
static int read_byte(int fd, char& c, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;  // a signal, not the end of the child's words
    return n == 1 ? 1 : 0;
  }
}

std::string Forked::line(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char c;
  int r;
  while ((r = read_byte(fd_, c, deadline)) == 1) {
    if (c == '\n') return std::exchange(pending_, {});
    pending_ += c;
  }
  // A line cut by the deadline stays for the next call; the child's last words come out whole.
  return r == 0 ? std::exchange(pending_, {}) : std::string();
}

// Takes what line() left over, then reads to the end of the pipe; at the limit it returns what has
// come so far.
std::string Forked::report(std::chrono::milliseconds limit) {
  std::string out = std::exchange(pending_, {});
  auto deadline = std::chrono::steady_clock::now() + limit;
  char c;
  while (read_byte(fd_, c, deadline) == 1) out += c;
  return out;
}

// Gives -1 for a child ended by a signal, for one already reaped and when the limit passes; in the
// last case pid_ stays, so kill() still works.
int Forked::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

void say(int fd, const std::string& text) {
  std::string line = text + "\n";
  const char* p = line.data();
  size_t left = line.size();
  // A write may take only part of the text, so the rest is sent again from where it stopped.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace varo::testkit
