// The host service under a real systemd (the test runs inside its namespaces): `install` writes
// the unit for `varopane service`, whose host (test pattern, signalling on loopback) answers on
// the machine's control pipe; a host killed comes back 4, 8, then 16 s after its start; a
// console that moves to another session takes the host there; a host whose service is killed
// ends itself, and systemd starts the service again. With two screens (two X servers), the host
// and the tray icon are on the console session's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/system/service_manager.h"
#include "service_machine.h"
#include "testkit/signal_service.h"
#include "testkit/systemd.h"
#include "testkit/xvfb.h"
#include "testkit/testkit.h"

namespace varopane::host {
namespace {

namespace fs = std::filesystem;
namespace service = varoplatform::service;
using namespace std::chrono_literals;
using testing::HasSubstr;
using varo::testkit::read_file;
using varo::testkit::ScopedEnv;
using varo::testkit::SignalService;
using varo::testkit::wait_until;
using test::environment_of;
using test::gone;
using test::host_pid;
using test::owner_of;
using test::service_pid;
using test::trays;

// Seconds between the service's host starts, as host.log tells them.
std::vector<double> start_gaps(const std::string& log) {
  std::vector<double> times, gaps;
  std::regex line(R"((\d\d):(\d\d):(\d\d)\.(\d+).*service: started the host in session)");
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_search(l, m, line))
      times.push_back(std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stoi(m[3]) +
                      std::stod("0." + m[4].str()));
  }
  for (size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
  return gaps;
}

TEST(ServiceRun, TheServiceKeepsAHostInTheConsoleSession) {
  VARO_TEST_INSIDE_SYSTEMD({});
  test::ServiceMachine machine;
  SignalService signal({varo::testkit::signal_service_binary()});
  ASSERT_TRUE(signal.started());
  ScopedEnv filter("VARO_LOG", "varopane=info");
  ASSERT_TRUE(machine.start_manager());

  ASSERT_TRUE(service::install(service::command_line(VAROPANE_PROGRAM, {"service", "--service", signal.url(),
                                                                         "--source", "test-pattern", "--input",
                                                                         "dry-run", "--no-tray"}))
                  .ok());
  auto installed = service::installed_command_line();
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->program, VAROPANE_PROGRAM);
  const fs::path log_file = machine.program_dir / "state" / "host" / "host.log";
  auto log = [&] { return read_file(log_file); };

  // Killed as soon as it is there, three times: back 4, 8 and 16 s after each start.
  pid_t previous = 0;
  for (int round = 0; round < 3; ++round) {
    pid_t host = 0;
    ASSERT_TRUE(wait_until([&] { return (host = host_pid()) != 0 && host != previous; }, 60s)) << log();
    ::kill(host, SIGKILL);
    previous = host;
  }
  // One look at a time: the killed host may be reaped between two.
  ASSERT_TRUE(wait_until([&] { pid_t host = host_pid(); return host != 0 && host != previous; }, 60s)) << log();
  // The service writes the start to its log just after the host is there.
  ASSERT_TRUE(wait_until([&] { return start_gaps(log()).size() >= 3; }, 10s)) << log();
  auto gaps = start_gaps(log());
  ASSERT_EQ(gaps.size(), 3u) << log();
  const double want[] = {4, 8, 16};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_GE(gaps[i], want[i] - 0.2) << log();
    EXPECT_LT(gaps[i], want[i] + 3) << log();
  }

  // The host answers on the machine's pipe.
  ASSERT_TRUE(wait_until(test::ServiceMachine::host_answers, 60s)) << log();
  EXPECT_THAT(log(), HasSubstr("service: started; the host is "));
  EXPECT_THAT(log(), HasSubstr(" run --background --service-pid " + std::to_string(service_pid()) + " --service"));

  // The console passes to session 2: the host there replaces the one in 1.
  const pid_t in_one = host_pid();
  machine.set_console(2);
  ASSERT_TRUE(wait_until([&] { return log().find("service: started the host in session 2") != std::string::npos; },
                         30s))
      << log();
  EXPECT_THAT(log(), HasSubstr("service: ending the host in session 1: the console is another session's now"));
  EXPECT_TRUE(wait_until([&] { return gone(in_one); }, 10s));

  // Stopped by the manager: the host goes, the service says so.
  ASSERT_TRUE(service::stop().ok());
  EXPECT_TRUE(wait_until([&] { return log().find("service: stopped") != std::string::npos; }, 10s)) << log();
  EXPECT_THAT(log(), HasSubstr("service: ending the host in session 2: the service is stopping"));

  // Killing the service itself: its host ends with it, and systemd starts the service again.
  ASSERT_TRUE(service::start().ok());
  pid_t host = 0;
  ASSERT_TRUE(wait_until([&] { return (host = host_pid()) != 0; }, 30s));
  const pid_t killed = service_pid();
  ::kill(killed, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return gone(host); }, 15s)) << log();
  ASSERT_TRUE(wait_until([&] { pid_t p = service_pid(); return p != 0 && p != killed && host_pid() != 0; }, 30s))
      << log();
  auto removed = service::remove();
  ASSERT_TRUE(removed.ok()) << removed.error().text();
  EXPECT_TRUE(*removed);
}

TEST(ServiceRun, TheHostAndTheTrayAreOnTheConsoleSessionsScreen) {
  // Two screens, as two sessions would have them; the servers run outside, their sockets are
  // seen inside.
  std::unique_ptr<varo::testkit::Xvfb> first, second;
  if (!varo::testkit::inside_systemd()) {
    std::string why;
    first = varo::testkit::Xvfb::start(640, 480, &why);
    second = first ? varo::testkit::Xvfb::start(800, 600, &why) : nullptr;
    if (!second) GTEST_SKIP() << "no X server: " << why;
  }
  VARO_TEST_INSIDE_SYSTEMD({}, {"VARO_TEST_SCREENS=" + first->display() + " " + second->display()});
  std::istringstream screens(std::getenv("VARO_TEST_SCREENS"));
  std::string a, b;
  screens >> a >> b;
  test::ServiceMachine machine;
  SignalService signal({varo::testkit::signal_service_binary()});
  ASSERT_TRUE(signal.started());
  // Nobody signs in at session 1 on the first screen, then at session 2 on the second, each
  // with the key file and runtime folder their sign-in gave.
  const fs::path runtime = machine.dir / "runtime";
  fs::create_directories(runtime);
  ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);
  auto sign_in = [&](int session, int logon, const std::string& display) {
    return "{\"session\": " + std::to_string(session) + ", \"uid\": 65534, \"logon\": " + std::to_string(logon) +
           ", \"display\": \"" + display + "\", \"xauthority\": \"" + (machine.dir / ("xauth-" + std::to_string(session))).string() +
           "\", \"runtime_dir\": \"" + runtime.string() + "\"}";
  };
  const std::string both = "[" + sign_in(1, 7, a) + ", " + sign_in(2, 8, b) + "]";
  machine.set_console(1, both);
  ASSERT_TRUE(machine.start_manager());
  ASSERT_TRUE(service::install(service::command_line(VAROPANE_PROGRAM, {"service", "--service", signal.url(),
                                                                         "--source", "display", "--input",
                                                                         "dry-run"}))
                  .ok());
  const fs::path log_file = machine.program_dir / "state" / "host" / "host.log";
  auto log = [&] { return read_file(log_file); };

  // The host has the first screen and its key; the tray is nobody's, on that screen too.
  pid_t host = 0;
  ASSERT_TRUE(wait_until([&] { return (host = host_pid()) != 0; }, 30s)) << log();
  EXPECT_EQ(environment_of(host, "DISPLAY"), a);
  EXPECT_EQ(environment_of(host, "XAUTHORITY"), (machine.dir / "xauth-1").string());
  EXPECT_EQ(environment_of(host, "XDG_RUNTIME_DIR"), std::nullopt) << "the host is root's, not the user's";
  EXPECT_EQ(environment_of(host, "VAROPANE_CONSOLE_SESSION"), "1") << "the session it serves";
  pid_t tray = 0;
  ASSERT_TRUE(wait_until([&] { auto t = trays(); return !t.empty() && (tray = t.back()) != 0; }, 30s)) << log();
  EXPECT_EQ(owner_of(tray), 65534u);
  EXPECT_EQ(environment_of(tray, "DISPLAY"), a);
  EXPECT_EQ(environment_of(tray, "XAUTHORITY"), (machine.dir / "xauth-1").string());
  EXPECT_EQ(environment_of(tray, "XDG_RUNTIME_DIR"), runtime.string());
  EXPECT_TRUE(wait_until([&] { return log().find("service: started the tray icon for who is signed in at session 1") !=
                                      std::string::npos; }, 30s)) << log();

  // The console passes to session 2: a new host on the second screen, a tray icon there.
  machine.set_console(2, both);
  pid_t moved = 0;
  ASSERT_TRUE(wait_until([&] { return (moved = host_pid()) != 0 && moved != host; }, 30s)) << log();
  EXPECT_EQ(environment_of(moved, "DISPLAY"), b);
  EXPECT_EQ(environment_of(moved, "XAUTHORITY"), (machine.dir / "xauth-2").string());
  EXPECT_EQ(environment_of(moved, "VAROPANE_CONSOLE_SESSION"), "2");
  ASSERT_TRUE(wait_until([&] { return log().find("service: started the tray icon for who is signed in at session 2") !=
                                      std::string::npos; }, 30s)) << log();
  bool on_second = wait_until([&] {
    for (pid_t t : trays())
      if (environment_of(t, "DISPLAY") == b) return true;
    return false;
  }, 30s);
  EXPECT_TRUE(on_second) << log();
  EXPECT_TRUE(service::remove().ok());
}

// A host a user starts in the foreground on a PC with the service: the service stops for it
// (its host held this PC's identity), and starts again when that host ends.
TEST(ServiceRun, AForegroundRunStopsTheServiceAndStartsItAgain) {
  VARO_TEST_INSIDE_SYSTEMD({});
  test::ServiceMachine machine;
  SignalService signal({varo::testkit::signal_service_binary()});
  ASSERT_TRUE(signal.started());
  ASSERT_TRUE(machine.start_manager());
  const std::vector<std::string> host_options{"--service", signal.url(), "--source", "test-pattern", "--input",
                                              "dry-run", "--no-tray"};
  std::vector<std::string> service_words{"service"};
  service_words.insert(service_words.end(), host_options.begin(), host_options.end());
  ASSERT_TRUE(service::install(service::command_line(VAROPANE_PROGRAM, service_words)).ok());
  ASSERT_TRUE(wait_until(test::ServiceMachine::host_answers, 60s));

  std::vector<std::string> argv{VAROPANE_PROGRAM, "run"};
  argv.insert(argv.end(), host_options.begin(), host_options.end());
  argv.insert(argv.end(), {"--exit-after", "3"});
  varo::testkit::Child run(argv, machine.dir / "run.log", {"VARO_LOG=varopane=info"});
  auto status = run.wait(120s);
  ASSERT_TRUE(status);
  auto out = read_file(machine.dir / "run.log");
  EXPECT_EQ(*status, 0) << out;
  auto stopped = out.find(
      "The Varo Pane service is stopped while this host runs, and starts again when it ends (Ctrl+C).\n");
  auto ran = out.find("the host has stopped");
  auto again = out.find("The Varo Pane service is running again.\n");
  ASSERT_NE(stopped, std::string::npos) << out;
  ASSERT_NE(ran, std::string::npos) << out;
  ASSERT_NE(again, std::string::npos) << out;
  EXPECT_LT(stopped, ran);
  EXPECT_LT(ran, again);
  EXPECT_THAT(out, testing::Not(HasSubstr("another Varo Pane host"))) << "the service's host had let go";
  EXPECT_TRUE(wait_until(test::ServiceMachine::host_answers, 60s)) << "the service's host is back";

  // With a state folder of its own the run leaves the service alone.
  argv.insert(argv.end(), {"--state", (machine.dir / "own").string()});
  varo::testkit::Child own(argv, machine.dir / "own.log", {"VARO_LOG=varopane=info"});
  status = own.wait(120s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << read_file(machine.dir / "own.log");
  EXPECT_THAT(read_file(machine.dir / "own.log"), testing::Not(HasSubstr("The Varo Pane service is")));
  EXPECT_TRUE(test::ServiceMachine::host_answers()) << "the service's host ran on";

  EXPECT_TRUE(service::remove().ok());
}

TEST(ServiceRun, FromAConsoleTheServiceCommandRefuses) {
  auto run = varo::testkit::run_command(std::string(VAROPANE_PROGRAM) + " service 2>&1");
  EXPECT_EQ(run.code, 1);
  EXPECT_THAT(run.output, HasSubstr("Error: `service` is for the service manager to start (see `varopane install`)"));
}

}  // namespace
}  // namespace varopane::host