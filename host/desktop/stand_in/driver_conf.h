// The stand-in virtual display driver's installation: a file "virtual-display-driver.conf" in the
// folder the tool was started from (so a test's own folder of links has its own driver), with lines "instance=...", "folder=...", "monitor=...". Without it no
// driver is installed.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace varopane::host::stand_in {

struct DriverConf {
  std::string instance;
  std::string folder;
  std::string monitor;
};

inline std::optional<DriverConf> read_driver_conf(const char* argv0) {
  std::filesystem::path started(argv0 ? argv0 : "");
  std::ifstream in(started.parent_path() / "virtual-display-driver.conf");
  if (!in) return std::nullopt;
  DriverConf c;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "instance") c.instance = value;
    else if (key == "folder") c.folder = value;
    else if (key == "monitor") c.monitor = value;
  }
  if (c.instance.empty() || c.folder.empty() || c.monitor.empty()) return std::nullopt;
  return c;
}

}  // namespace varopane::host::stand_in