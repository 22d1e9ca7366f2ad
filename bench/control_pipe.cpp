// How long a local program waits for the host's state over the control pipe: the median of a
// `state` ask (connect, owner check, one line each way; two paired devices, a pending request
// and 14 log lines in the snapshot) against the same bytes echoed over a plain Unix socket in
// the same run.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/async.h"
#include "host/control/ask_host.h"
#include "host/control/control.h"
#include "host/session/session.h"
#include "testkit/testkit.h"

namespace {

using Clock = std::chrono::steady_clock;

// The vector comes in by value, so sorting leaves the caller's samples in their order. An even
// count yields the upper of the two middle values: 400 samples give index 200, the 201st smallest.
// The vector must not be empty, which holds here because both loops either fill all kRounds
// entries or leave main.
double median_us(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  using namespace varopane::host;
  constexpr int kRounds = 400;
  varo::testkit::TempDir dir;
  ::setenv("VAROPANE_RUN_DIR", dir.path().c_str(), 1);

  ControlState::Facts facts{"Study PC", std::string(64, 'a'), "https://signal.example", "display", "inject", "1-2", false};
  auto [state, requests] = ControlState::create(facts, nullptr, std::make_shared<SessionSlot>());
  state->set_paired({{std::string(64, 'b'), "Laptop", 1796000000}, {std::string(64, 'c'), "Phone", std::nullopt}});
  state->set_request(std::string(64, 'd'), "Tablet", "482915");
  std::vector<std::string> log;
  for (int i = 0; i < 14; ++i) log.push_back("2026-12-17T16:00:00Z INFO varopane: status: service connected, line " + std::to_string(i));
  // The lambda owns a copy of the lines, so what it returns does not depend on the local vector.
  state->set_log_lines([log] { return log; });
  // One thread, as the host serves its pipe.
  varo::Runtime rt(1, "bench-pipe");
  const std::string pipe = "VaroPaneHost-aaaaaaaaaaaaaaaa";
  if (auto started = control::start_server(state, pipe, rt.executor()); !started) {
    std::fprintf(stderr, "the pipe did not start: %s\n", started.error().text().c_str());
    return 1;
  }

  std::vector<double> asks;
  std::string reply_text;
  for (int i = 0; i < kRounds; ++i) {
    // Nothing but the ask sits between the two clock readings; checking the answer and storing the
    // sample stay outside the measured time.
    auto t0 = Clock::now();
    auto answer = hosting::ask_host(pipe, control::command::State{});
    auto t1 = Clock::now();
    if (!answer) {
      std::fprintf(stderr, "no answer: %s\n", answer.error().text().c_str());
      return 1;
    }
    // The newline is put back because the echo client below reads until it sees one. The last
    // round's reply is the one echoed, and it is final before the echo thread starts, so that
    // thread reads it without a lock.
    reply_text = answer->line + "\n";
    asks.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }

  // The same bytes over a plain Unix socket: connect, one line out, the reply's bytes back.
  std::string echo_path = (dir / "echo").string();
  int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy stops one byte short of the array and the struct was zeroed, so the path stays
  // terminated.
  std::strncpy(address.sun_path, echo_path.c_str(), sizeof address.sun_path - 1);
  if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(server, 8) != 0) {
    std::perror("echo socket");
    return 1;
  }
  std::string command = control::command_line(control::command::State{});
  // Serves one connection at a time and ends after kRounds of them, the number the client loop
  // opens, which is what lets the join return.
  std::thread echo([&] {
    for (int i = 0; i < kRounds; ++i) {
      int c = ::accept(server, nullptr, nullptr);
      if (c < 0) return;
      char buffer[4096];
      std::string got;
      // A stream socket may split the command over several reads, so bytes gather until the
      // newline, end of stream or an error.
      while (got.find('\n') == std::string::npos) {
        ssize_t n = ::read(c, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, size_t(n));
      }
      (void)::write(c, reply_text.data(), reply_text.size());
      ::close(c);
    }
  });
  std::vector<double> echoes;
  for (int i = 0; i < kRounds; ++i) {
    // Creating, connecting and closing the socket all count in the sample, so the baseline carries
    // the cost of a fresh connection each round.
    auto t0 = Clock::now();
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
    (void)::write(c, command.data(), command.size());
    std::string got;
    char buffer[8192];
    // A reply longer than the buffer takes more rounds: 10000 bytes need at least two reads.
    while (got.find('\n') == std::string::npos) {
      ssize_t n = ::read(c, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, size_t(n));
    }
    ::close(c);
    echoes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  echo.join();
  ::close(server);

  double pipe_us = median_us(asks), echo_us = median_us(echoes);
  std::printf("figure pipe_state_us %.1f us\n", pipe_us);
  std::printf("figure unix_echo_us %.1f us\n", echo_us);
  // With medians of 300 and 60 us this prints 5.00.
  std::printf("figure pipe_over_echo %.2f x\n", pipe_us / echo_us);
  std::printf("reply bytes %zu\n", reply_text.size());
  return 0;
}
