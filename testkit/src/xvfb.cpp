// Starting and stopping a private Xvfb for tests; the server picks a free display number and
// writes it to a pipe (-displayfd).
#include "testkit/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace varo::testkit {

std::unique_ptr<Xvfb> Xvfb::start(int width, int height, std::string* why) {
  if (!have_program("Xvfb")) {
    if (why) *why = "Xvfb is not installed";
    return nullptr;
  }
  // The child inherits the write end, whose number it gets as an argument, while the read end is
  // closed on exec. Our own copy of the write end is closed after the start, so that the pipe can
  // reach end of file.
  int fds[2];
  if (::pipe(fds) != 0) {
    if (why) *why = "no pipe";
    return nullptr;
  }
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  std::unique_ptr<Xvfb> x(new Xvfb());
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  x->child_ = std::make_unique<Child>(
      std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten",
                               "tcp", "-noreset", "+extension", "DAMAGE", "+extension", "RANDR"},
      x->dir_ / "xvfb.log");
  ::close(fds[1]);
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    // Waiting in steps of 100 ms lets an exited server be noticed long before the 15 second
    // deadline.
    if (::poll(&p, 1, 100) <= 0) {
      if (!x->child_->running()) break;
      continue;
    }
    char buf[32];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    // Zero means that no writer is left, so no more digits can come.
    if (n <= 0) break;
    number.append(buf, size_t(n));
    // The number may arrive in pieces; only the newline shows that it is whole, so "1" is not
    // taken for "12".
    if (number.find('\n') != std::string::npos) break;
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) {
    if (why) *why = "Xvfb did not come up: " + x->log();
    return nullptr;
  }
  x->display_ = ":" + number;
  return x;
}

Xvfb::~Xvfb() {
  if (child_) child_->stop();
}

int Xvfb::pid() const { return child_ ? child_->pid() : -1; }

// child_ is kept, so the destructor still calls stop() on it afterwards.
void Xvfb::kill() {
  if (child_) child_->kill_now();
}

std::string Xvfb::log() const { return read_file(dir_ / "xvfb.log"); }

}  // namespace varo::testkit
