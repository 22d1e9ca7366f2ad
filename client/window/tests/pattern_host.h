// The program's own host for the window's tests: `varopane run` over its test pattern (or over
// an X display), pairing approved without asking, registered at a signalling service on
// loopback that it starts.
#pragma once

#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "testkit/signal_service.h"
#include "testkit/testkit.h"

namespace varopane::client::testing_host {

// The program's host over its test pattern, paired through the signalling service on loopback;
// with `x_display` set, over that X display, its input injected.
struct TestPatternHost {
  std::optional<std::string> x_display;
  varo::testkit::SignalService svc{{varo::testkit::signal_service_binary(), std::nullopt, std::nullopt, {}}};
  varo::testkit::TempDir dir;
  std::filesystem::path out = dir / "host.out";
  std::unique_ptr<varo::testkit::Child> host;
  std::string link;

  bool start() {
    if (!svc.started()) return false;
    std::vector<std::string> env = {"NO_COLOR=1", "VARO_LOG=varopane=info"};
    if (x_display) env.push_back("DISPLAY=" + *x_display);
    host = std::make_unique<varo::testkit::Child>(
        std::vector<std::string>{VAROPANE_PROGRAM, "run", "--state", (dir / "host").string(), "--service", svc.url(),
                                 "--source", x_display ? "display" : "test-pattern", "--input",
                                 x_display ? "inject" : "dry-run", "--name", "Pattern host", "--allow-loopback", "--pair",
                                 "--auto-approve-pairing", "--no-audio"},
        out, env);
    varo::testkit::wait_until(
        [&] {
          std::istringstream lines(varo::testkit::read_file(out));
          for (std::string line; std::getline(lines, line);)
            if (line.starts_with("varopane://pair?")) link = line;
          return !link.empty() || !host->running();
        },
        std::chrono::seconds(30));
    return !link.empty();
  }
  std::string log() const { return varo::testkit::read_file(out); }
};

}  // namespace varopane::client::testing_host
