// A service's own side of systemd: its state goes out as notify messages on the socket systemd
// named in NOTIFY_SOCKET, and a stop comes in as SIGTERM (SIGINT counts as one too).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/system/process.h"
#include "platform/system/service_manager.h"
#include "platform/system/session.h"

namespace varoplatform::service {
namespace {

class NotifyReporter final : public StatusReporter {
 public:
  explicit NotifyReporter(std::string socket) : socket_(std::move(socket)) {
    fd_ = process::OwnedFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  }
  void report(State state, uint32_t exit_code) override {
    std::string message;
    switch (state) {
      case State::running: message = "READY=1\nSTATUS=running"; break;
      case State::stop_pending: message = "STOPPING=1\nSTATUS=stopping"; break;
      case State::stopped: message = "STATUS=stopped\nEXIT_STATUS=" + std::to_string(exit_code); break;
      case State::start_pending: message = "STATUS=starting"; break;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_.empty() || socket_.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, socket_.data(), socket_.size());
    // "@" names a socket in the abstract namespace.
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
    socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + socket_.size());
    std::lock_guard lock(mu_);
    (void)::sendto(fd_.get(), message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  }

 private:
  std::string socket_;
  process::OwnedFd fd_;
  std::mutex mu_;
};

std::atomic<int> stop_pipe{-1};

// Whether this process is the host service systemd started: in its unit, told where to report.
bool started_by_systemd() {
  const char* notify = std::getenv("NOTIFY_SOCKET");
  if (!notify || !*notify) return false;
  return sessions::in_host_service();
}

}  // namespace

varo::Status run_dispatcher(const std::function<void(StatusReporter&)>& service_main,
                            const std::function<void(StatusReporter&, uint32_t)>& handler) {
  if (!started_by_systemd()) return varo::fail("`service` is for the service manager to start (see `varopane install`)");
  // The programs this service starts report nothing to systemd.
  NotifyReporter reporter(std::getenv("NOTIFY_SOCKET"));
  ::unsetenv("NOTIFY_SOCKET");
  // A stop signal, on whichever thread it lands, wakes the loop below through a pipe.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return varo::fail(process::system_text(errno));
  stop_pipe = pipe_fds[1];
  process::OwnedFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  struct sigaction on_stop{}, old_term{}, old_int{};
  on_stop.sa_handler = [](int) {
    char one = 1;
    (void)!::write(stop_pipe.load(), &one, 1);
  };
  sigemptyset(&on_stop.sa_mask);
  on_stop.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &on_stop, &old_term);
  ::sigaction(SIGINT, &on_stop, &old_int);
  std::atomic<bool> done{false};
  std::thread main_thread([&] {
    service_main(reporter);
    done = true;
  });
  bool stop_sent = false;
  while (!done) {
    pollfd p{read_end.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[16];
    while (::read(read_end.get(), buf, sizeof buf) > 0) {
    }
    if (!done && !stop_sent) {
      stop_sent = true;
      handler(reporter, kStop);
    }
  }
  main_thread.join();
  ::sigaction(SIGTERM, &old_term, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  stop_pipe = -1;
  return varo::ok();
}

}  // namespace varoplatform::service
