// A service's own side of the service manager: its state goes out and its controls come in on
// the socket the manager handed it, one small message each.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/thread.h"
#include "platform/scm_wire.h"

namespace varoplatform::scm {
namespace {

class SocketReporter final : public StatusReporter {
 public:
  explicit SocketReporter(int fd) : fd_(fd) {}
  void report(State state, uint32_t exit_code) override {
    std::string message = std::string("status ") + state_word(state) + " " + std::to_string(exit_code);
    std::lock_guard lock(mu_);
    (void)::send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
  }

 private:
  int fd_;
  std::mutex mu_;
};

// The manager's descriptor, when this process was started by it.
int manager_fd() {
  const char* env = std::getenv("VAROPANE_SCM_FD");
  if (!env || !*env) return -1;
  char* end = nullptr;
  long fd = std::strtol(env, &end, 10);
  if (*end || fd < 3 || fd > 1 << 20) return -1;
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(int(fd), SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET) return -1;
  return int(fd);
}

}  // namespace

varo::Status run_dispatcher(const std::function<void(StatusReporter&)>& service_main,
                            const std::function<void(StatusReporter&, uint32_t)>& handler) {
  const int fd = manager_fd();
  if (fd < 0) return varo::fail("`service` is for the service manager to start (see `varopane install`)");
  // The programs this service starts do not inherit its line to the manager.
  ::unsetenv("VAROPANE_SCM_FD");
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  SocketReporter reporter(fd);
  std::atomic<bool> done{false};
  std::thread main_thread([&] {
    service_main(reporter);
    done = true;
  });
  bool manager_gone = false;
  while (!done) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 100);
    if (n <= 0 || manager_gone) continue;
    char buf[64];
    ssize_t got = ::recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) {
      // No manager, no machine: as at a shutdown.
      manager_gone = true;
      handler(reporter, kShutdown);
      continue;
    }
    std::string_view message(buf, size_t(got));
    if (message.starts_with("control ")) handler(reporter, uint32_t(std::strtoul(std::string(message.substr(8)).c_str(), nullptr, 10)));
  }
  main_thread.join();
  return varo::ok();
}

}  // namespace varoplatform::scm
