// The program's entry: the first word of the command line picks the role (host/program.h).
#include <string>
#include <vector>

#include "host/program.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return varopane::main::program_main(std::move(args));
}
