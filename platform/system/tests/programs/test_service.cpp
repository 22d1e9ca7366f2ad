// A service for the service manager's tests (`PROGRAM service [--exit-after-ms N]`): reports
// running, then ends when stopped, or without a word after --exit-after-ms (a failure).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/system/service_manager.h"

// Runs a small service whose work loop and control handler share one atomic flag. A stop or
// shutdown request reports stop_pending and sets the flag; the loop notices at its next 20 ms
// poll, reports stopped and returns.
int main(int argc, char** argv) {
  namespace service = varoplatform::service;
  long exit_after = -1;
  // Stops one short of the end because the value follows the option; an option without a value is
  // ignored, and the last of several wins.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--exit-after-ms") exit_after = std::atol(argv[i + 1]);
  std::atomic<bool> stop{false};
  auto status = service::run_dispatcher(
      [&](service::StatusReporter& reporter) {
        auto began = std::chrono::steady_clock::now();
        // With 0 the service ends without ever reporting running; the default of -1 reports it and
        // sets no time limit.
        if (exit_after != 0) reporter.report(service::State::running);
        while (!stop) {
          // _Exit ends the process at once with code 3, skipping the stopped report and all
          // destructors.
          if (exit_after >= 0 && std::chrono::steady_clock::now() - began >= std::chrono::milliseconds(exit_after))
            std::_Exit(3);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        reporter.report(service::State::stopped);
      },
      [&](service::StatusReporter& reporter, uint32_t control) {
        if (control == service::kStop || control == service::kShutdown) {
          reporter.report(service::State::stop_pending);
          stop = true;
        }
      });
  if (!status) {
    std::fprintf(stderr, "Error: %s\n", status.error().text().c_str());
    return 1;
  }
  return 0;
}
