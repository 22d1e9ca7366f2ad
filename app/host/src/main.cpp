// The program's entry: the first word of the command line picks the role.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "client/app.h"

int main(int argc, char** argv) {
  std::string_view word = argc > 1 ? argv[1] : "";
  if (word == "version" || word == "--version" || word == "-V") {
    std::printf("varopane 0.1.0\n");
    return 0;
  }
  if (word == "help" || word == "--help" || word == "-h" || word.empty()) {
    std::printf("usage: varopane COMMAND [OPTIONS]\n");
    return word.empty() ? 1 : 0;
  }
  if (word == "connect" || word.starts_with("--")) return varopane_client::window_road(argc, argv);
  std::fprintf(stderr, "Error: unknown command %s\n", argv[1]);
  return 1;
}
