// The host service's operations against a real varopane-scm and a small real service: install,
// start and stop with the manager's answers, the display name kept over a reinstall, a service
// that stops too soon, rights, restarts after a failure, a socket that answers from the moment
// it is there, and the command-line tables.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/service_manager.h"
#include "testkit/env.h"
#include "testkit/fork.h"
#include "testkit/testkit.h"

namespace varoplatform::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using varo::testkit::Child;
using varo::testkit::ScopedEnv;
using varo::testkit::TempDir;
using varo::testkit::wait_until;

// The members build on each other in declared order: the socket path needs the folder and the
// environment variable needs the socket path. They go in reverse, so the manager process goes
// before its folder does.
class Manager : public ::testing::Test {
 protected:
  // A skip or a failed assertion here can leave `scm` empty, which is why TearDown looks before it
  // stops it.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service manager runs as root";
    // AnyoneMayAskOnlyRootMayChange asks from an account without rights, which must be able to
    // pass through this folder to reach the socket.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    scm.emplace(std::vector<std::string>{VAROPANE_SCM, "serve", "--state", (dir / "scm").string(), "--socket",
                                         socket.string()},
                dir / "scm.log");
    // The path being there is enough to wait for, since the manager shows its socket only once it
    // listens; ManagerStart below holds it to that.
    ASSERT_TRUE(wait_until([&] { return fs::exists(socket); }, 20s)) << varo::testkit::read_file(dir / "scm.log");
  }
  void TearDown() override {
    if (scm) scm->stop(15s);
  }
  // `extra` is appended as it stands, so it must bring its own leading space: " --fps 30" gives
  // the program, then "service --fps 30".
  static std::string service_line(const std::string& extra = "") {
    return command_line(VARO_TEST_SERVICE, {}) + " service" + extra;
  }
  // A query that fails counts as not running, so tests can poll this while the manager or the
  // service is still coming up.
  bool running() {
    auto s = scm::query_status(kName);
    return s.ok() && s.state == scm::State::running;
  }
  uint32_t pid() { return scm::query_status(kName).pid; }

  TempDir dir;
  fs::path socket = dir / "scm.sock";
  ScopedEnv env{"VAROPANE_SCM_SOCKET", socket.string()};
  // Optional because the process starts only in SetUp, and TheManagersAnswers puts a second
  // manager in its place.
  std::optional<Child> scm;
};

TEST_F(Manager, InstallStartStopRemove) {
  EXPECT_FALSE(is_installed());
  EXPECT_TRUE(stop().ok()) << "nothing installed is nothing to stop";
  // Removing has two good outcomes: false when there was nothing to remove, as here, and true when
  // a service was removed, as at the end of this test.
  auto none = remove();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  // An error means the service could not be started at all; a service that starts but does not
  // last gives false instead.
  auto not_there = start_and_wait_running(1s);
  ASSERT_FALSE(not_there.ok());
  EXPECT_EQ(not_there.error().text(), "the Varo Pane service is not installed");

  // Installing also starts the service: nothing calls start before the wait for it to run.
  ASSERT_TRUE(install(service_line(" --state /srv/h")).ok());
  EXPECT_TRUE(is_installed());
  ASSERT_TRUE(wait_until([&] { return running(); }, 20s));
  auto config = scm::query_config(kName);
  EXPECT_EQ(config.display_name, kDisplayName);
  // Restart delays in milliseconds: 5 s after the first failure, 5 s after the second, then 60 s.
  EXPECT_EQ(config.restart_ms, (std::vector<uint32_t>{5000, 5000, 60000}));
  EXPECT_EQ(config.reset_s, 86400u);

  // Starting a running service is refused; waiting for it to run takes that refusal.
  auto again = start();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(),
            "the Varo Pane service did not start again (`varopane-scm start VaroPaneHost` tries once more): An "
            "instance of the service is already running. (os error 1056)");
  auto stays = start_and_wait_running(1s);
  ASSERT_TRUE(stays.ok()) << stays.error().text();
  EXPECT_TRUE(*stays);

  // The state is read next without polling, so stop must return only once the service has stopped.
  ASSERT_TRUE(stop().ok());
  EXPECT_EQ(scm::query_status(kName).state, scm::State::stopped);
  auto stopped = wait_stopped(1s);
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(*stopped);
  auto removed = remove();
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(is_installed());
}

TEST_F(Manager, InstallOverARunningServiceKeepsItsDisplayName) {
  // Created directly rather than through install, so that the record holds a name other than
  // kDisplayName for the reinstall to keep.
  ASSERT_TRUE(scm::create(kName, "Named By Hand", service_line()).ok());
  ASSERT_TRUE(scm::start(kName).ok());
  ASSERT_TRUE(wait_until([&] { return running(); }, 20s));
  const uint32_t first = pid();
  auto reinstalled = install(service_line(" --fps 30"));
  ASSERT_TRUE(reinstalled.ok()) << reinstalled.error().text();
  // Running alone could still describe the old process, so the pid must differ too.
  ASSERT_TRUE(wait_until([&] { return running() && pid() != first; }, 20s));
  // Signal 0 sends nothing and only asks whether the pid exists. A dead process not yet waited for
  // would still count, so this also needs the manager to have reaped it.
  EXPECT_NE(::kill(pid_t(first), 0), 0) << "the first process was stopped";
  auto config = scm::query_config(kName);
  EXPECT_EQ(config.display_name, "Named By Hand");
  EXPECT_EQ(config.command_line, service_line(" --fps 30"));
}

TEST_F(Manager, AServiceThatEndsTooSoonFailsItsStayAndIsRestarted) {
  // The service lives 4 s and the stay asked for below is 10 s, so it starts properly and then
  // ends too soon: a good result holding false.
  ASSERT_TRUE(scm::create(kName, kDisplayName, service_line(" --exit-after-ms 4000")).ok());
  // Delays of half a second replace the 5 s that install sets, so each restart comes well within
  // the 20 s waits.
  ASSERT_TRUE(scm::set_failure_actions(kName, {500, 500}, 86400).ok());
  auto stayed = start_and_wait_running(10s);
  ASSERT_TRUE(stayed.ok()) << stayed.error().text();
  EXPECT_FALSE(*stayed);
  // Ended without stopping: the failure actions bring it back.
  ASSERT_TRUE(wait_until([&] { return running(); }, 20s));
  const uint32_t before = pid();
  // Death by a signal must count as a failure just as the early exit above does.
  ASSERT_EQ(::kill(pid_t(before), SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return running() && pid() != before; }, 20s));
}

TEST_F(Manager, AnyoneMayAskOnlyRootMayChange) {
  ASSERT_TRUE(scm::create(kName, kDisplayName, service_line()).ok());
  varo::testkit::Forked user([&](int fd) {
    // The group goes first, because without root's user id the process could no longer change it.
    // Setting the real, effective and saved ids leaves no way back to root.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return;
    varo::testkit::say(fd, std::to_string(scm::query_status(kName).code) + " " + std::to_string(scm::start(kName).code) +
                               " " + std::to_string(scm::remove(kName).code));
    auto refused = start();
    varo::testkit::say(fd, refused ? "started" : refused.error().text());
  });
  // Code 0 is the query answered; the two 5s are start and remove, both denied.
  EXPECT_EQ(user.line(), "0 5 5");
  EXPECT_EQ(user.line(), "this needs administrator rights: run it as root (sudo) and try again");
  EXPECT_EQ(scm::query_status(kName).state, scm::State::stopped);
}

TEST_F(Manager, TheManagersAnswers) {
  EXPECT_EQ(scm::query_status("Nothing").code, scm::kNotInstalled);
  ASSERT_TRUE(scm::create(kName, kDisplayName, service_line()).ok());
  EXPECT_EQ(scm::create(kName, kDisplayName, service_line()).code, scm::kExists);
  EXPECT_EQ(scm::control(kName, scm::kStop).code, scm::kNotActive);
  ASSERT_TRUE(scm::start(kName).ok());
  // Sent without waiting for the running state, so a service that is still starting must be
  // refused as well.
  EXPECT_EQ(scm::start(kName).code, scm::kAlreadyRunning);
  ASSERT_TRUE(wait_until([&] { return running(); }, 20s));
  // Records are root's alone and outlive the manager; an automatic service starts with it.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "scm" / "services.json").c_str(), &st), 0);
  // The mask keeps the bits of group and others: 0600 leaves 0, while 0644 would leave 044 and
  // fail.
  EXPECT_EQ(st.st_mode & 077, 0u);
  const uint32_t first = pid();
  scm->stop(15s);
  EXPECT_NE(::kill(pid_t(first), 0), 0) << "the service ended with the manager";
  // The same state folder is given again and nothing calls start, so the service can only run
  // because the new manager read its record.
  scm.emplace(std::vector<std::string>{VAROPANE_SCM, "serve", "--state", (dir / "scm").string(), "--socket",
                                       socket.string()},
              dir / "scm2.log");
  ASSERT_TRUE(wait_until([&] { return running(); }, 20s));
}

// The socket appears only once the manager listens on it, open to everyone: a caller that
// sees it is answered, never refused. strace holds the manager's listen() for half a second,
// which the socket used to spend there refusing every caller (one test machine hit that gap).
TEST(ManagerStart, ItsSocketAnswersFromTheMomentItIsThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service manager runs as root";
  TempDir dir;
  const fs::path socket = dir / "scm.sock";
  ScopedEnv env{"VAROPANE_SCM_SOCKET", socket.string()};
  // The delay is in microseconds, so 500000 is the half second. The manager is strace's child
  // here, which is why the fixture's own start is not used.
  Child scm(std::vector<std::string>{"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=listen", "-e",
                                     "inject=listen:delay_enter=500000", VAROPANE_SCM, "serve", "--state",
                                     (dir / "scm").string(), "--socket", socket.string()},
            dir / "scm.log");
  ASSERT_TRUE(wait_until([&] { return fs::exists(socket); }, 20s)) << varo::testkit::read_file(dir / "scm.log");
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  // Asked once, with no retry: a refused connection would give some other code than the manager's
  // own answer for an unknown name.
  auto status = scm::query_status("Nothing");
  EXPECT_EQ(status.code, scm::kNotInstalled) << status.text;
  // The manager ends on its own signal; strace then ends with it.
  std::ifstream children("/proc/" + std::to_string(scm.pid()) + "/task/" + std::to_string(scm.pid()) + "/children");
  pid_t manager = 0;
  // This must stop the test when no child is read, since kill with pid 0 would signal the test's
  // own process group.
  ASSERT_TRUE(children >> manager);
  ::kill(manager, SIGTERM);
  EXPECT_TRUE(scm.wait(15s).has_value()) << "strace ended with the manager";
}

TEST(ServiceDispatcher, OutsideTheManagerItRefuses) {
  ScopedEnv none("VAROPANE_SCM_FD", std::nullopt);
  // Both callbacks fail the test if they run, so the refusal has to come before any service code.
  auto status = scm::run_dispatcher([](scm::StatusReporter&) { ADD_FAILURE(); },
                                    [](scm::StatusReporter&, uint32_t) { ADD_FAILURE(); });
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "`service` is for the service manager to start (see `varopane install`)");
}

TEST(CommandLines, QuotingAndSplitting) {
  struct Quote {
    std::string in, out;
  };
  // A backslash is doubled only where a quote follows. In the fourth case the one before the inner
  // quote becomes two, and a third escapes the quote; in the last, the final one is doubled so
  // that it does not escape the closing quote.
  for (const auto& c : std::vector<Quote>{{"abc", "abc"},
                                          {"", "\"\""},
                                          {"/opt/Varo Pane/varopane", "\"/opt/Varo Pane/varopane\""},
                                          {"a\\\"b", "\"a\\\\\\\"b\""},
                                          {"a \\", "\"a \\\\\""}}) {
    EXPECT_EQ(quote_arg(c.in), c.out) << c.in;
    // Every quoted word splits back to itself.
    auto words = split_command_line("/p " + quote_arg(c.in));
    ASSERT_EQ(words.size(), 2u) << c.in;
    EXPECT_EQ(words[1], c.in);
  }
  EXPECT_TRUE(split_command_line("   \t ").empty());
  // Backslashes with no quote after them stay single, so Windows paths come through unchanged.
  EXPECT_EQ(split_command_line("\"C:\\Program Files\\VaroPane\\varopane.exe\" service --state D:\\h"),
            (std::vector<std::string>{"C:\\Program Files\\VaroPane\\varopane.exe", "service", "--state", "D:\\h"}));
  EXPECT_EQ(command_line("/opt/varo pane/varopane", {"run", "--fps", "30"}), "\"/opt/varo pane/varopane\" run --fps 30");
}

TEST_F(Manager, InstalledCommandLines) {
  struct Case {
    std::string line;
    std::optional<std::vector<std::string>> options;
  };
  // The refused lines each break one rule: another word than service, a stray word after an
  // option's value, a program without a full path, and no word after the program.
  const std::vector<Case> cases{
      {"\"/opt/Varo Pane/varopane\" service --state /srv/h", std::vector<std::string>{"--state", "/srv/h"}},
      {"/opt/varopane/varopane service", std::vector<std::string>{}},
      {"/opt/varopane/varopane service --no-tray --fps 30 --", std::vector<std::string>{"--no-tray", "--fps", "30", "--"}},
      {"/opt/varopane/varopane run --state /srv/h", std::nullopt},
      {"/opt/varopane/varopane service --state /a /b", std::nullopt},
      {"varopane service", std::nullopt},
      {"/opt/varopane/varopane", std::nullopt},
  };
  EXPECT_FALSE(installed_command_line()) << "nothing installed";
  // Only a record to change: each case then replaces its command line.
  ASSERT_TRUE(scm::create(kName, kDisplayName, "/bin/true").ok());
  for (const auto& c : cases) {
    ASSERT_TRUE(scm::change_config(kName, c.line).ok());
    auto got = installed_command_line();
    ASSERT_EQ(got.has_value(), c.options.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(got->options, *c.options) << c.line;
    }
  }
  // The last case, a program with no service word, is still in the record here.
  EXPECT_EQ(installed_command_line().has_value(), false);
  ASSERT_TRUE(scm::change_config(kName, cases[0].line).ok());
  // The program comes back without the quotes that its space needs in the line.
  EXPECT_EQ(installed_command_line()->program, "/opt/Varo Pane/varopane");
}

}  // namespace
}  // namespace varoplatform::service
