// A simulated machine for the tests of the host service: a folder every user may enter (the
// console user's host works below it) with the machine's folder and session 1 at the console,
// the settings that point the program at them, and the service manager (varopane-scm) serving
// its socket there.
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

  // The session at the screen from now on.
  void set_console(int session) { std::ofstream(dir / "machine" / "sessions.json") << "{\"console\": " << session << "}"; }

  // Starts the service manager; true once its socket is there.
  [[nodiscard]] bool start_manager() {
    manager.emplace(std::vector<std::string>{VAROPANE_SCM, "serve", "--state", (dir / "scm").string()},
                    dir / "scm.log");
    return varo::testkit::wait_until([&] { return std::filesystem::exists(dir / "scm.sock"); },
                                     std::chrono::seconds(20));
  }

  // Whether a host answers on the machine's control pipe now.
  static bool host_answers() {
    return std::holds_alternative<varoplatform::process::OwnedFd>(
        varoplatform::local_socket::connect_once("VaroPaneHost"));
  }

  varo::testkit::TempDir dir;
  std::filesystem::path program_dir = dir / "program";
  varo::testkit::ScopedEnv socket_env{"VAROPANE_SCM_SOCKET", (dir / "scm.sock").string()};
  varo::testkit::ScopedEnv machine_env{"VAROPANE_MACHINE_DIR", (dir / "machine").string()};
  varo::testkit::ScopedEnv program_env{"VAROPANE_PROGRAM_DIR", program_dir.string()};
  varo::testkit::ScopedEnv run_env{"VAROPANE_RUN_DIR", (dir / "run").string()};
  std::optional<varo::testkit::Child> manager;
};

}  // namespace varopane::host::test
