// The service's host shows the pairing pane at the PC's screen when a local program asks it
// through the control pipe: a real host process of the (simulated) system account, a real pane
// started as the administrator signed in at that screen (root, on Linux), on a private X
// server, which opens pairing through the same pipe.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "host/control/ask_host.h"
#include "testkit/env.h"
#include "testkit/host_process.h"
#include "testkit/signal_service.h"
#include "testkit/xvfb.h"

namespace varopane::program {

// The host's parts and commands the program starts, by their own names.
using namespace varopane::host;
using namespace varopane::host::main;
namespace {

using namespace std::chrono_literals;
using varo::testkit::HostRun;
using varo::testkit::read_file;
using varo::testkit::TempDir;
using varo::testkit::wait_until;

// The program whose host answers as the system account; the pane it starts is that program too.
const std::string kAsSystem = VAROPANE_AS_SYSTEM;

struct Pane {
  int pid = 0;
  uint32_t uid = 0;
  std::string words;  // the command line, its words joined by blanks
};

// Every running `tray --pairing` process of this program on that simulated machine (other
// tests run panes of their own), with the user it runs as.
std::vector<Pane> pairing_panes(const std::filesystem::path& machine) {
  const std::string own_machine = "VAROPANE_MACHINE_DIR=" + machine.string();
  std::vector<Pane> panes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    int pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0) continue;
    std::string cmdline = read_file(entry.path() / "cmdline");
    for (auto& c : cmdline) c = c == '\0' ? ' ' : c;
    if (cmdline.rfind(kAsSystem + " tray --pairing ", 0) != 0) continue;
    std::string environ = read_file(entry.path() / "environ");
    if ((std::string(1, '\0') + environ).find(std::string(1, '\0') + own_machine + '\0') == std::string::npos) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0) continue;
    std::string state = read_file(entry.path() / "stat");
    if (auto close = state.rfind(')'); close != std::string::npos && state.substr(close + 2, 1) == "Z") continue;
    panes.push_back({pid, st.st_uid, cmdline});
  }
  return panes;
}

TEST(ShowPairingHost, ThePaneRunsAsTheUserAtTheScreenAndOpensPairingThroughThePipe) {
  std::string why;
  auto x = varo::testkit::Xvfb::start(640, 480, &why);
  if (!x) GTEST_SKIP() << why;
  varo::testkit::SignalService service({varo::testkit::signal_service_binary()});
  ASSERT_TRUE(service.started());

  // The machine: the host's account and the person signed in at the screen share session 1.
  TempDir machine, program_dir;
  std::ofstream(machine / "sessions.json")
      << R"({"console": 1, "sessions": [{"uid": 0, "session": 1}], "signed_in": [{"session": 1, "uid": 0,)"
      << R"( "logon": 7, "token": "full", "display": ")" << x->display() << R"("}]})";
  HostRun host(service.url(), {}, {},
               {"VAROPANE_MACHINE_DIR=" + machine.path().string(), "VAROPANE_PROGRAM_DIR=" + program_dir.path().string()},
               false, kAsSystem);
  ASSERT_TRUE(host.logged("status: service connected")) << host.log();

  varo::testkit::ScopedEnv run_dir("VAROPANE_RUN_DIR", host.run_dir.string());
  varo::testkit::ScopedEnv machine_dir("VAROPANE_MACHINE_DIR", machine.path().string());
  auto shown = hosting::ask_host("VaroPaneHost", control::command::ShowPairing{});
  ASSERT_TRUE(shown) << shown.error().text();
  EXPECT_EQ(shown->reply.error, std::nullopt);

  std::vector<Pane> panes;
  ASSERT_TRUE(wait_until([&] { return !(panes = pairing_panes(machine.path())).empty(); }, 60s)) << host.log();
  ASSERT_EQ(panes.size(), 1u);
  EXPECT_EQ(panes[0].uid, 0u);
  EXPECT_NE(panes[0].words.find("tray --pairing --pipe VaroPaneHost"), std::string::npos) << panes[0].words;
  // The pane's first word to the host opens pairing, which only an administrator may do.
  EXPECT_TRUE(host.logged("pairing opened from the tray")) << host.log();

  // Asked again while it shows: no second pane.
  auto again = hosting::ask_host("VaroPaneHost", control::command::ShowPairing{});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->reply.error, std::nullopt);
  EXPECT_EQ(pairing_panes(machine.path()).size(), 1u);

  for (const auto& pane : pairing_panes(machine.path())) ::kill(pane.pid, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return pairing_panes(machine.path()).empty(); }, 30s));
}

}  // namespace
}  // namespace varopane::program
