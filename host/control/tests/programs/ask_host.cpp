// A local program that asks the running host one thing over its control pipe, for tests that
// need a caller in another process (another user, another session):
//   varo_ask_host PIPE COMMAND-JSON
// prints the reply's line and exits 0, or prints "Error: ..." and exits 1. A COMMAND-JSON that
// is not a command is sent as it is (with a line feed) and whatever comes back is printed.
#include <cstdio>
#include <string>

#include "host/control/ask_host.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: varo_ask_host PIPE COMMAND-JSON\n");
    return 2;
  }
  auto command = varopane::host::control::read_command(argv[2]);
  if (!command) {
    std::fprintf(stderr, "Error: not a command: %s\n", command.error().text().c_str());
    return 2;
  }
  auto answer = varopane::host::hosting::ask_host(argv[1], *command);
  if (!answer) {
    std::printf("Error: %s\n", answer.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", answer->line.c_str());
  return 0;
}
