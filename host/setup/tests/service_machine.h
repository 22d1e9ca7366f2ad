// A simulated machine for the tests of the host service, inside the test's own systemd (the
// test runs there, VARO_TEST_INSIDE_SYSTEMD): a folder every user may enter (the console user's
// host works below it) with the machine's folder and session 1 at the console, and the settings
// that point the program at them, for the test and for every unit systemd starts.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/local_socket.h"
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
  void set_console(int session, const std::string& signed_in = "[]") {
    std::ofstream(dir / "machine" / "sessions.json")
        << "{\"console\": " << session << ", \"signed_in\": " << signed_in << "}";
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

}  // namespace varopane::host::test
