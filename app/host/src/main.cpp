// The program's entry: the first word of the command line picks the role.
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "tray/tray_command.h"

int main(int argc, char** argv) {
  std::string_view word = argc > 1 ? argv[1] : "";
  if (word == "tray") return varopane::tray::tray_command(std::vector<std::string>(argv + 2, argv + argc));
  if (word == "version" || word == "--version" || word == "-V") {
    std::printf("varopane 0.1.0\n");
    return 0;
  }
  if (word == "help" || word == "--help" || word == "-h" || word.empty()) {
    std::printf("usage: varopane COMMAND [OPTIONS]\n");
    return word.empty() ? 1 : 0;
  }
  std::fprintf(stderr, "Error: unknown command %s\n", argv[1]);
  return 1;
}
