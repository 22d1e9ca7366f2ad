// A simulated machine for the tests of the host service, inside the test's own systemd (the
// test runs there, VARO_TEST_INSIDE_SYSTEMD): a folder every user may enter (the console user's
// host works below it) with the machine's folder and session 1 at the console, and the settings
// that point the program at them, for the test and for every unit systemd starts. And what
// those tests look at: the service's processes, their environment and owner.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/system/local_socket.h"
#include "platform/system/service_manager.h"
#include "testkit/env.h"
#include "testkit/systemd.h"
#include "testkit/testkit.h"

namespace varopane::host::test {

class ServiceMachine {
 public:
  ServiceMachine() {
    EXPECT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    std::filesystem::create_directories(dir / "machine");
    set_console(1);
  }
  ServiceMachine(const ServiceMachine&) = delete;
  ServiceMachine& operator=(const ServiceMachine&) = delete;

  // The session at the screen from now on, and who is signed in where.
  // (Written whole and renamed into place: the service reads it every second.)
  void set_console(int session, const std::string& signed_in = "[]") {
    const auto file = dir / "machine" / "sessions.json";
    std::ofstream(file.string() + ".new") << "{\"console\": " << session << ", \"signed_in\": " << signed_in << "}";
    std::filesystem::rename(file.string() + ".new", file);
  }

  // Hands the machine's settings to systemd for the units it starts; true when it took them.
  [[nodiscard]] bool start_manager(const std::vector<std::string>& more = {}) {
    std::string command = "systemctl set-environment";
    for (const char* name : {"VAROPANE_MACHINE_DIR", "VAROPANE_PROGRAM_DIR", "VAROPANE_RUN_DIR", "VAROPANE_SHARE_DIR",
                             "VARO_LOG", "HOME", "XDG_CONFIG_HOME"})
      if (const char* v = std::getenv(name)) command += " " + varo::testkit::shell_word(std::string(name) + "=" + v);
    for (const auto& v : more) command += " " + varo::testkit::shell_word(v);
    return varo::testkit::run_command(command).code == 0;
  }

  // Whether a host answers on the machine's control pipe now.
  static bool host_answers() {
    return std::holds_alternative<varoplatform::process::OwnedFd>(
        varoplatform::local_socket::connect_once("VaroPaneHost"));
  }

  varo::testkit::TempDir dir;
  std::filesystem::path program_dir = dir / "program";
  varo::testkit::ScopedEnv machine_env{"VAROPANE_MACHINE_DIR", (dir / "machine").string()};
  varo::testkit::ScopedEnv program_env{"VAROPANE_PROGRAM_DIR", program_dir.string()};
  varo::testkit::ScopedEnv run_env{"VAROPANE_RUN_DIR", (dir / "run").string()};
};

// The processes a process started, from every one of its threads.
inline std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  while (dirent* e = dir ? ::readdir(dir) : nullptr) {
    std::ifstream in(tasks + "/" + e->d_name + "/children");
    pid_t child = 0;
    while (in >> child) out.push_back(child);
  }
  if (dir) ::closedir(dir);
  return out;
}

// Ended: no such process, or one that waits only to be reaped.
inline bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

inline pid_t service_pid() {
  auto q = varoplatform::service::query();
  return q ? pid_t(q->pid) : 0;
}

// The service's host: the child of the service's main process that runs `run` (the other is
// the tray icon).
inline pid_t host_pid() {
  pid_t service = service_pid();
  if (service == 0) return 0;
  for (pid_t kid : children_of(service)) {
    std::string words = varo::testkit::read_file("/proc/" + std::to_string(kid) + "/cmdline");
    if (words.find(std::string("\0run\0--background\0", 18)) != std::string::npos && !gone(kid)) return kid;
  }
  return 0;
}

// A variable of a process's environment; none when it has none.
inline std::optional<std::string> environment_of(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  for (std::string entry; std::getline(in, entry, '\0');)
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
  return std::nullopt;
}

// The tray icons running now: processes whose words are the program's `tray --pipe VaroPaneHost`.
inline std::vector<pid_t> trays() {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string words = varo::testkit::read_file(e.path() / "cmdline");
    std::replace(words.begin(), words.end(), '\0', ' ');
    if (words.find(" tray --pipe VaroPaneHost") != std::string::npos && !gone(std::stoi(name)))
      out.push_back(std::stoi(name));
  }
  return out;
}

inline uid_t owner_of(pid_t pid) {
  struct stat st {};
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
}

}  // namespace varopane::host::test
