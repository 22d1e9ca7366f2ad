// The control pipe's client: connect (waiting out a busy pipe), judge who answers, one command
// line out, one reply line in.
#include "host/control/ask_host.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/text.h"
#include "platform/system/local_socket.h"

namespace varopane::host::hosting {

namespace {

using namespace std::chrono_literals;
namespace local_socket = varoplatform::local_socket;
using varoplatform::process::OwnedFd;

constexpr auto kBusyFor = 2s;
constexpr auto kBusyRetry = 30ms;
constexpr std::string_view kMachinePipe = "VaroPaneHost";

varo::Error not_running(varo::Error cause) { return std::move(cause).context("the Varo Pane host is not running"); }

// The system's host (root's) is trusted whatever the name; this user's own only under a
// per-user name, and only by a caller that is no administrator.
bool trusted(std::string_view pipe, uint32_t owner) {
  if (owner == 0) return true;
  uint32_t self = ::geteuid();
  return owner == self && pipe != kMachinePipe && self != 0;
}

varo::Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return varo::fail(varoplatform::process::system_text(errno));
    }
    text.remove_prefix(size_t(n));
  }
  return varo::ok();
}

// Up to and including the first line feed, or whatever came before the host closed. Nothing
// more after `limit`: what came so far is the answer.
varo::Result<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return line;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, int(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return varo::fail(varoplatform::process::system_text(errno));
    }
    if (ready == 0) return line;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return varo::fail(varoplatform::process::system_text(errno));
    }
    if (n == 0) return line;
    std::string_view got(buffer, size_t(n));
    if (auto end = got.find('\n'); end != std::string_view::npos) {
      line.append(got.substr(0, end + 1));
      return line;
    }
    line.append(got);
  }
}

}  // namespace

varo::Result<control::Answer> ask_host(std::string_view pipe, const control::Command& command,
                                       std::chrono::milliseconds read_limit) {
  auto start = std::chrono::steady_clock::now();
  OwnedFd socket;
  for (;;) {
    auto attempt = local_socket::connect_once(pipe);
    if (auto* fd = std::get_if<OwnedFd>(&attempt)) {
      socket = std::move(*fd);
      break;
    }
    auto& failure = std::get<local_socket::ConnectError>(attempt);
    if (failure.kind != local_socket::ConnectFailure::Busy || std::chrono::steady_clock::now() - start >= kBusyFor)
      return not_running(std::move(failure.error));
    std::this_thread::sleep_for(kBusyRetry);
  }

  auto owner = local_socket::peer_of(socket.get());
  if (!owner) return std::move(owner).error().context("could not see whose the control pipe is");
  if (!trusted(pipe, owner->uid))
    return varo::fail("what answers as the Varo Pane host is not one: it was started by someone else");

  if (auto sent = write_all(socket.get(), control::command_line(command)); !sent) return sent.error();
  auto line = read_line(socket.get(), read_limit);
  if (!line) return std::move(line).error();
  if (!varo::valid_utf8(*line)) return varo::fail("the host's answer is not UTF-8 text");
  auto reply = control::read_reply(*line);
  if (!reply) return varo::fail("the host's answer was not understood: " + reply.error().text());
  std::string text = std::move(*line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return control::Answer{std::move(*reply), std::move(text)};
}

}  // namespace varopane::host::hosting
