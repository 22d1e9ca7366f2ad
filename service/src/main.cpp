// varopane-signal: the signalling service's program. Prints "listening on ADDR:PORT" on
// standard output once it accepts connections, and ends cleanly on SIGTERM or SIGINT.
#include "base/log.h"
#include "service/server.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

class StderrWriter final : public varo::log::Writer {
 public:
  // Log lines go to standard error, so they never mix with the address announced on standard
  // output.
  varo::Status write(std::string_view bytes) override { return varo::log::write_fully(STDERR_FILENO, bytes); }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Help is looked for before parsing, so it is printed with status 0 even beside options that
  // would be refused.
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(varosignal::usage().c_str(), stdout);
      return 0;
    }
  }
  varo::log::install(std::make_unique<varo::log::Receiver>(varo::log::Filter::from_environment("varosignal=info"),
                                                           varo::log::colour_wanted(),
                                                           std::make_unique<StderrWriter>()));
  auto options = varosignal::parse_options(args);
  if (!options) {
    std::fprintf(stderr, "Error: %s\n%s", options.error().text().c_str(), varosignal::usage().c_str());
    // Status 2 means a bad command line and comes with the usage text; a server that cannot open
    // ends with 1.
    return 2;
  }
  auto server = varosignal::Server::open(*options);
  if (!server) {
    std::fprintf(stderr, "Error: %s\n", server.error().text().c_str());
    return 1;
  }
  (*server)->catch_signals();
  // The port is asked of the server, since option 0 lets the system choose one.
  std::printf("listening on %s:%u\n", (*server)->address().c_str(), static_cast<unsigned>((*server)->port()));
  // Standard output to a pipe is buffered in full, and run() blocks, so without the flush a
  // waiting reader would not see the line.
  std::fflush(stdout);
  (*server)->run();
  return 0;
}
