// The program's entry: the first word of the command line picks the role.
#include <cstdio>
#include <cstring>
#include <string_view>
#include <string>
#include <vector>

#include "update/commands.h"

int main(int argc, char** argv) {
  std::string_view word = argc > 1 ? argv[1] : "";
  update::remove_update_leftovers();
  const std::vector<std::string> rest(argv + (argc > 1 ? 2 : argc), argv + argc);
  if (word == "check-update") return update::check_update_command(rest);
  if (word == "update") return update::update_command(rest);
  if (word == "finish-update") return update::finish_update_command(rest);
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
