// One of the host service's operations, as the service manager's tests ask it from inside the
// namespace of their systemd: `service_probe OP [ARGS]`. Prints "ok", "ok VALUE" or "error:
// TEXT" (exit code 1).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/system/service_manager.h"

namespace service = varoplatform::service;

namespace {

// Turns one command-line word into one service call and prints the outcome for the calling test to
// compare. The say() overloads and the branches in main share one scheme: a line starting with
// "ok" goes with exit code 0, one starting with "error:" with 1. A usage mistake prints nothing
// and exits with 2.
int say(const varo::Status& s) {
  if (!s) return std::printf("error: %s\n", s.error().text().c_str()), 1;
  return std::printf("ok\n"), 0;
}

int say(const varo::Result<bool>& r) {
  // Tests whether the call worked, not its answer: a successful false prints "ok false" and exits
  // with 0.
  if (!r) return std::printf("error: %s\n", r.error().text().c_str()), 1;
  return std::printf("ok %s\n", *r ? "true" : "false"), 0;
}

const char* word(service::State s) {
  switch (s) {
    case service::State::stopped: return "stopped";
    case service::State::start_pending: return "start_pending";
    case service::State::running: return "running";
    case service::State::stop_pending: return "stop_pending";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string op = argv[1];
  // The check above makes argv + 2 at most the end of the list, so an operation without arguments
  // gives an empty vector.
  std::vector<std::string> rest(argv + 2, argv + argc);
  if (op == "install") {
    if (rest.empty()) return 2;
    // The installed command line starts its arguments with "service", then the caller's options:
    // `install /p --flag` gives program /p with "service" and "--flag".
    std::vector<std::string> args{"service"};
    args.insert(args.end(), rest.begin() + 1, rest.end());
    return say(service::install(service::command_line(rest[0], args)));
  }
  if (op == "is-installed") return std::printf("ok %s\n", service::is_installed() ? "true" : "false"), 0;
  if (op == "check-installed") return say(service::check_installed());
  if (op == "start") return say(service::start());
  if (op == "stop") return say(service::stop());
  if (op == "remove") return say(service::remove());
  // A wrong number of arguments falls through to the final return of 2. atol turns text that is no
  // number into 0.
  if (op == "wait-stopped" && rest.size() == 1)
    return say(service::wait_stopped(std::chrono::milliseconds(std::atol(rest[0].c_str()))));
  if (op == "start-and-stay" && rest.size() == 1)
    return say(service::start_and_wait_running(std::chrono::milliseconds(std::atol(rest[0].c_str()))));
  if (op == "query") {
    auto q = service::query();
    if (!q) return std::printf("error: %s\n", q.error().text().c_str()), 1;
    return std::printf("ok %s %u\n", word(q->state), q->pid), 0;
  }
  if (op == "installed") {
    auto i = service::installed_command_line();
    // Having nothing installed is a normal answer here, not an error.
    if (!i) return std::printf("ok none\n"), 0;
    std::printf("ok %s\n", i->program.c_str());
    // One option per line, unquoted, so spaces and quotes inside an option can be compared as they
    // are.
    for (const auto& o : i->options) std::printf("%s\n", o.c_str());
    return 0;
  }
  return 2;
}
