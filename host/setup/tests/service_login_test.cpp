// The host service on a PC people sign in to, under a real systemd with logind and the journal
// (the test runs inside its namespaces, with users of its own and login sessions opened through
// PAM): installed with its usual folders, it waits for a graphical session and says so once;
// the sign-in screen (a greeter's session, "cN") gets a host on its display, with the key the
// session's leader was given, and no tray icon; a user's session that follows gets the host and
// the user's own tray icon, a unit of its own, which ends with the sign-in. Its lines are in the journal, and systemd rates
// its unit below 6.0. A user's install through sudo is wholly the user's, and uninstalling ends
// that user's host gently, so the host takes its pairing picture with it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "service_machine.h"
#include "testkit/signal_service.h"
#include "testkit/systemd.h"
#include "testkit/testkit.h"
#include "testkit/xvfb.h"

namespace varopane::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using varo::testkit::LoginSession;
using varo::testkit::read_file;
using varo::testkit::run_command;
using varo::testkit::shell_word;
using varo::testkit::wait_until;

constexpr varo::testkit::SystemdOptions kPc{.logind = true, .journal = true, .users = true};
const fs::path kLog = "/opt/varopane/state/host/host.log";

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool logged(const std::string& part, std::chrono::milliseconds limit = 60s) {
  return wait_until([&] { return read_file(kLog).find(part) != std::string::npos; }, limit);
}

uid_t file_owner(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
}

// A command as that user, through sh.
varo::testkit::CommandResult as_user(const std::string& user, const std::string& command) {
  return run_command("setpriv --reuid=" + user + " --regid=" + user + " --init-groups env -i HOME=/home/" + user +
                     " USER=" + user + " PATH=/usr/bin:/bin /bin/sh -c " + shell_word(command) + " 2>&1");
}

std::string cgroup_of(pid_t pid) { return read_file("/proc/" + std::to_string(pid) + "/cgroup"); }

TEST(ServiceLogin, TheSignInScreenAndThenAUsersSessionHaveTheHost) {
  std::unique_ptr<varo::testkit::Xvfb> x;
  if (!varo::testkit::inside_systemd()) {
    std::string why;
    x = varo::testkit::Xvfb::start(640, 480, &why);
    if (!x) GTEST_SKIP() << "no X server: " << why;
  }
  VARO_TEST_INSIDE_SYSTEMD(kPc, {"VARO_TEST_SCREEN=" + x->display()});
  const std::string screen = std::getenv("VARO_TEST_SCREEN");
  varo::testkit::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  varo::testkit::SignalService signal({varo::testkit::signal_service_binary()});
  ASSERT_TRUE(signal.started());
  std::string why;
  auto greeter_uid = varo::testkit::add_user("vpgreeter", {}, &why);
  ASSERT_TRUE(greeter_uid) << why;
  auto user_uid = varo::testkit::add_user("vpuser", {}, &why);
  ASSERT_TRUE(user_uid) << why;

  auto installed = run_command(std::string(VAROPANE_PROGRAM) + " install --service " + signal.url() +
                               " --source test-pattern --input dry-run 2>&1");
  ASSERT_EQ(installed.code, 0) << installed.output;
  EXPECT_THAT(installed.output, HasSubstr("  program: /opt/varopane/varopane\n"));

  // Nobody at the screen: the service waits, and says so once.
  const std::string waiting = "service: no graphical session has this PC's screen";
  ASSERT_TRUE(logged(waiting)) << read_file(kLog);

  // The sign-in screen: a greeter's session, which logind names "cN"; the host shows its
  // display with the key its leader was given, and nobody gets a tray icon.
  const fs::path greeter_key = dir / "greeter.auth";
  std::ofstream(greeter_key) << "";
  auto greeter = LoginSession::open({.user = "vpgreeter", .greeter = true, .display = screen,
                                     .xauthority = greeter_key.string()}, &why);
  ASSERT_TRUE(greeter) << why;
  const std::string sign_in_screen = greeter->id();
  ASSERT_TRUE(sign_in_screen.starts_with("c")) << sign_in_screen;
  ASSERT_TRUE(logged("service: started the host in session " + greeter->id() + "\n")) << read_file(kLog);
  pid_t host = 0;
  ASSERT_TRUE(wait_until([&] { return (host = test::host_pid()) != 0; }, 30s));
  EXPECT_EQ(test::environment_of(host, "DISPLAY"), screen);
  EXPECT_EQ(test::environment_of(host, "XAUTHORITY"), greeter_key.string());
  EXPECT_EQ(test::environment_of(host, "VAROPANE_CONSOLE_SESSION"), greeter->id());
  ASSERT_TRUE(wait_until(test::ServiceMachine::host_answers, 60s)) << read_file(kLog);
  ASSERT_TRUE(logged("status: service connected")) << read_file(kLog);
  EXPECT_EQ(count_of(read_file(kLog), waiting), 1u) << "said once, not at every pass";
  EXPECT_THAT(read_file(kLog), Not(HasSubstr("service: started the tray icon"))) << "a sign-in screen is nobody's";
  EXPECT_THAT(read_file(kLog), Not(HasSubstr("service: could not start the tray icon")));
  EXPECT_TRUE(test::trays().empty());

  // Signed in: the greeter goes, the user's session has the screen; its host replaces the
  // sign-in screen's, and the user's tray icon runs as them, in a unit of its own.
  greeter.reset();
  const fs::path user_key = dir / "user.auth";
  std::ofstream(user_key) << "";
  auto session = LoginSession::open({.user = "vpuser", .display = screen, .xauthority = user_key.string()}, &why);
  ASSERT_TRUE(session) << why;
  const std::string session_id = session->id();
  ASSERT_TRUE(logged("service: started the host in session " + session->id() + "\n")) << read_file(kLog);
  EXPECT_THAT(read_file(kLog),
              HasSubstr("service: ending the host in session " + sign_in_screen + ": the console is another session's now"));
  ASSERT_TRUE(logged("service: started the tray icon for who is signed in at session " + session->id()))
      << read_file(kLog);
  pid_t tray = 0;
  ASSERT_TRUE(wait_until([&] { auto t = test::trays(); return !t.empty() && (tray = t.back()) != 0; }, 30s));
  EXPECT_EQ(test::owner_of(tray), *user_uid);
  EXPECT_THAT(cgroup_of(tray), HasSubstr("/system.slice/varopane-tray-" + std::to_string(*user_uid) + "-"));
  EXPECT_EQ(test::environment_of(tray, "DISPLAY"), screen);
  EXPECT_EQ(test::environment_of(tray, "XAUTHORITY"), user_key.string());
  pid_t moved = test::host_pid();
  EXPECT_EQ(test::environment_of(moved, "VAROPANE_CONSOLE_SESSION"), session->id());
  EXPECT_EQ(test::environment_of(moved, "XAUTHORITY"), user_key.string());

  // The service's and its host's lines are in the journal too.
  ASSERT_TRUE(wait_until([&] {
    return run_command("journalctl -u varopane-host --no-pager").output.find("started the tray icon") !=
           std::string::npos;
  }, 30s));
  auto journal = run_command("journalctl -u varopane-host --no-pager -o cat");
  EXPECT_THAT(journal.output, HasSubstr("varopane::host_service: service: started; the host is /opt/varopane/varopane run"));
  EXPECT_THAT(journal.output, HasSubstr("varopane::host_service: service: started the host in session " + sign_in_screen));
  EXPECT_THAT(journal.output, HasSubstr("varopane::host: status: service connected")) << "the host's own";
  auto warnings = run_command("journalctl -u varopane-host --no-pager -o cat -p warning");
  // Each line has its level as its priority.
  EXPECT_THAT(warnings.output, HasSubstr("varopane::host: no paired devices: pair one from the tray icon"));
  EXPECT_THAT(warnings.output, Not(HasSubstr("service: started; the host is")));
  std::smatch start;
  if (std::regex_search(journal.output, start, std::regex("[^\n]*service: started; the host is[^\n]*")))
    varo::testkit::show("journalctl -u varopane-host: " + start.str());

  // systemd's rating of what the unit keeps from it.
  auto rated = run_command("systemd-analyze security varopane-host --no-pager 2>&1");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(rated.output, m, std::regex(R"(Overall exposure level for varopane-host\.service: ([0-9.]+) (\w+))")))
      << rated.output;
  varo::testkit::show("systemd-analyze security varopane-host: " + m[1].str() + " " + m[2].str());
  EXPECT_LT(std::stod(m[1].str()), 6.0) << rated.output;

  // Signed out: the icon of that sign-in is asked to end, and does.
  session.reset();
  EXPECT_TRUE(logged("service: ending the tray icon of session " + session_id + ": that sign-in is over"))
      << read_file(kLog);
  EXPECT_TRUE(wait_until([&] { return test::gone(tray); }, 30s));
  auto removed = run_command(std::string("/opt/varopane/varopane uninstall 2>&1"));
  EXPECT_EQ(removed.code, 0) << removed.output;
}

TEST(ServiceLogin, AUsersInstallThroughSudoIsTheirsAndUninstallEndsTheirHostGently) {
  if (!varo::testkit::have_program("sudo")) GTEST_SKIP() << "no sudo (scripts/install-deps installs it)";
  VARO_TEST_INSIDE_SYSTEMD(kPc);
  varo::testkit::SignalService signal({varo::testkit::signal_service_binary()});
  ASSERT_TRUE(signal.started());
  std::string why;
  auto uid = varo::testkit::add_user("vpuser", {}, &why);
  ASSERT_TRUE(uid) << why;
  std::ofstream("/etc/sudoers.d/vpuser") << "vpuser ALL=(ALL) NOPASSWD: ALL\n";
  ASSERT_EQ(::chmod("/etc/sudoers.d/vpuser", 0440), 0);

  auto installed = as_user("vpuser", "sudo " + std::string(VAROPANE_PROGRAM) + " install --user --service " +
                                         signal.url() + " --source test-pattern --input dry-run --no-tray");
  ASSERT_EQ(installed.code, 0) << installed.output;
  EXPECT_THAT(installed.output, HasSubstr("This install is for vpuser, who ran it as root: it runs as vpuser, and "
                                          "everything it makes is theirs.\n"));
  EXPECT_THAT(installed.output, HasSubstr("Varo Pane Host is running, and starts whenever you sign in.\n"
                                          "  program: /home/vpuser/.local/share/varopane/varopane\n"));

  // Everything it made is the user's, and the user can run the program their entries start.
  const fs::path home = "/home/vpuser";
  const fs::path program = home / ".local/share/varopane/varopane", start = home / ".config/autostart/varopane-host.desktop",
                 menu = home / ".local/share/applications/varopane.desktop", state = home / ".local/state/varopane/host";
  for (const auto& made : {program, start, menu}) EXPECT_EQ(file_owner(made), *uid) << made;
  EXPECT_EQ(as_user("vpuser", "test -x " + program.string()).code, 0) << "the user cannot run their program";
  EXPECT_THAT(read_file(start), HasSubstr("Exec=\"" + program.string() + "\" \"run\" \"--background\""));
  EXPECT_THAT(read_file(menu), HasSubstr("Exec=\"" + program.string() + "\""));
  // The host it started is the user's: their program, their state.
  pid_t host = 0;
  ASSERT_TRUE(wait_until([&] {
    auto found = run_command("pgrep -u vpuser -f '^" + program.string() + " run --background'");
    if (found.code != 0) return false;
    host = pid_t(std::stol(found.output));
    return true;
  }, 30s)) << read_file(state / "host.log");
  // With nobody paired it opens pairing, and its pairing picture is in its state.
  ASSERT_TRUE(wait_until([&] { return fs::exists(state / "pairing-qr.png"); }, 60s)) << read_file(state / "host.log");
  for (const auto& made : {state, state / "identity.bin", state / "pairing-qr.png"}) EXPECT_EQ(file_owner(made), *uid) << made;

  // Uninstalled through sudo: the host is asked to end, ends by itself, and takes the picture
  // (the pairing secret) with it.
  auto removed = as_user("vpuser", "sudo " + std::string(VAROPANE_PROGRAM) + " uninstall");
  ASSERT_EQ(removed.code, 0) << removed.output;
  EXPECT_THAT(removed.output, HasSubstr("Varo Pane Host is stopped and no longer starts at sign-in."));
  EXPECT_TRUE(test::gone(host));
  EXPECT_THAT(read_file(state / "host.log"), HasSubstr("the host has stopped")) << "it ended by itself";
  EXPECT_FALSE(fs::exists(state / "pairing-qr.png"));
  EXPECT_FALSE(fs::exists(start));
}

}  // namespace
}  // namespace varopane::host
