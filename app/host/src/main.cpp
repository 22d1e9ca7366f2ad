// The program's entry: the first word of the command line picks the role.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/light.h"
#include "host/tools.h"
#include "host/virtual_display.h"

int main(int argc, char** argv) {
  std::string_view word = argc > 1 ? argv[1] : "";
  std::vector<std::string> rest(argv + (argc > 1 ? 2 : 1), argv + argc);
  if (word == "displays") return varopane::tools::displays_command(rest);
  if (word == "hdr-display") return varopane::tools::hdr_display_command(rest);
  if (word == "encoders") return varopane::tools::encoders_command(rest);
  if (word == "encode-test") return varopane::tools::encode_test_command(rest);
  if (word == "capture-test") return varopane::tools::capture_test_command(rest);
  if (word == "preview-test") return varopane::tools::preview_test_command(rest);
  if (word == "light") return varopane::light::light_command(rest);
  if (word == "virtual-display") return varopane::virtual_display_command(rest);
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
