/*
 * Writes a fontconfig file while the program's static objects are built, points FONTCONFIG_FILE at
 * it, and deletes it again at exit.
 */
#include "test_fonts.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace varopane::tray::test {

namespace {
std::string make_conf() {
  // One directory for each user, and the font cache in it stays for later runs. The process id in
  // the file's name keeps tests running side by side from deleting each other's file.
  auto dir = std::filesystem::temp_directory_path() / ("varopane-tray-fonts-" + std::to_string(::getuid()));
  std::filesystem::create_directories(dir / "cache");
  auto conf = dir / ("fonts-" + std::to_string(::getpid()) + ".conf");
  std::ofstream(conf) << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
                         "  <dir>/usr/share/fonts/truetype/dejavu</dir>\n  <cachedir>"
                      << (dir / "cache").string() << "</cachedir>\n</fontconfig>\n";
  ::setenv("FONTCONFIG_FILE", conf.c_str(), 1);
  return conf.string();
}
// Set before any test (and so before fontconfig first reads its set-up); removed at exit.
struct Conf {
  std::string path = make_conf();
  ~Conf() { std::filesystem::remove(path); }
} const conf_at_start;
}  // namespace

const std::string& fonts_conf() { return conf_at_start.path; }

}  // namespace varopane::tray::test
