// `install`, `privacy` and `uninstall` as people use them: a new user (uid 65534, a home of its
// own with a space in its path) installs for itself and steers its host; root installs the
// service under a real systemd, installs again and uninstalls from the installed program.
// Each run is in a PID namespace of its own, so ending "every running copy" ends only the
// test's own processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "host/setup/install.h"
#include "platform/system/service_manager.h"
#include "service_machine.h"
#include "testkit/env.h"
#include "testkit/signal_service.h"
#include "testkit/systemd.h"
#include "testkit/testkit.h"

namespace varopane::host::main {
namespace {

namespace fs = std::filesystem;
namespace service = varoplatform::service;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using varo::testkit::read_file;
using varo::testkit::ScopedEnv;
using varo::testkit::TempDir;
using varo::testkit::wait_until;

using Words = std::vector<std::string>;

TEST(InstallOptions, PassedKeptAndRefused) {
  EXPECT_EQ(install_passed_options(Words{"--user", "--update-key", "K", "--background", "--fps", "30", "--with-mic"},
                                   size_t(1)),
            (Words{"--fps", "30"}));
  // A service registered by hand keeps only what a service host takes.
  auto split = split_service_options(Words{"--pair", "--state", "/srv/h", "--max-bitrate", "20000000", "--log-file",
                                           "--fps", "30"});
  EXPECT_EQ(split.left_out, (Words{"--pair", "--state", "/srv/h", "--log-file"}));
  EXPECT_EQ(split.kept, (Words{"--max-bitrate", "20000000", "--fps", "30"}));
  struct Case {
    Words args;
    std::string refused;  // the option named; empty: accepted
  } cases[] = {
      {{}, ""},
      {{"--max-bitrate", "9"}, ""},
      {{"--pair", "--state", "D"}, "--state"},  // the first in the check's order, not the first given
      {{"--log-file", "x"}, "--log-file"},
      {{"--auto-approve-pairing", "--service-pid", "4"}, "--auto-approve-pairing"},
      {{"--service-pid", "4"}, "--service-pid"},
  };
  for (const auto& c : cases) {
    auto st = reject_service_options(c.args);
    if (c.refused.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().text();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_THAT(st.error().text(), testing::StartsWith("a host installed as a service does not take " + c.refused + ": "));
    }
  }
}

// Runs a shell script in a PID namespace of its own, as `user` when given; its output.
varo::testkit::CommandResult in_namespace(const fs::path& script, const std::string& args,
                                          const std::string& as_user = "") {
  return varo::testkit::run_command("unshare --pid --fork --mount-proc " + as_user + " sh '" + script.string() +
                                    "' " + args + " 2>&1");
}

// The text between "== name" and the next "==" line of a script's output.
std::string section(const std::string& output, const std::string& name) {
  auto at = output.find("== " + name + "\n");
  if (at == std::string::npos) return "(no section " + name + ")";
  at += name.size() + 4;
  auto end = output.find("\n==", at);
  return output.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

TEST(InstallForAUser, ANewUserInstallsSteersAndUninstallsItsOwnHost) {
  if (::geteuid() != 0 || !varo::testkit::have_program("setpriv") || !varo::testkit::have_program("unshare"))
    GTEST_SKIP() << "needs root, setpriv and unshare to try it as a new user in a PID namespace";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path home = dir / "a home";
  fs::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  varo::testkit::SignalService signal({varo::testkit::signal_service_binary()});
  ASSERT_TRUE(signal.started());
  const fs::path program = home / ".local/share/varopane/varopane";
  const fs::path script = dir / "steps.sh";
  std::ofstream(script) << R"(P="$1"; S="$2"; I="$HOME/.local/share/varopane/varopane"
echo "== install"
"$P" install --user --max-bitrate 9000000 --no-tray --service "$S" --source test-pattern --input dry-run; echo "rc=$?"
n=0; until "$I" privacy >/dev/null 2>&1; do n=$((n+1)); [ $n -gt 240 ] && break; sleep 0.5; done
echo "== refused"
"$I" privacy --idle-minutes 1441; echo "rc=$?"
echo "== applied"
"$I" privacy --idle-minutes 15; echo "rc=$?"
echo "== asked again"
"$I" privacy; echo "rc=$?"
echo "== uninstall"
"$I" uninstall; echo "rc=$?"
echo "== after"
"$I" privacy >/dev/null 2>&1; echo "rc=$?"
echo "=="
)";
  const std::string user = "setpriv --reuid 65534 --regid 65534 --clear-groups env -i PATH=/usr/bin:/bin HOME='" +
                           home.string() + "' VAROPANE_RUN_DIR='" + (dir / "run").string() + "' ASAN_OPTIONS=detect_leaks=0";
  auto run = in_namespace(script, std::string("'") + VAROPANE_PROGRAM + "' '" + signal.url() + "'", user);
  const std::string& out = run.output;

  EXPECT_THAT(section(out, "install"),
              HasSubstr("Every running Varo Pane is ended first, its windows too: they hold the program's file.\n"));
  EXPECT_THAT(section(out, "install"), HasSubstr("Varo Pane Host is running, and starts whenever you sign in.\n  program: " +
                                                 program.string() + "\n"));
  EXPECT_THAT(section(out, "install"),
              HasSubstr("  paired devices: 0 (pair one from its icon by the clock: Show Pairing Code)\nIf a firewall"));
  EXPECT_THAT(section(out, "install"), HasSubstr("rc=0")) << out;
  EXPECT_THAT(section(out, "refused"), HasSubstr("Error: --idle-minutes is at most 1440 (a day)\nrc=1")) << out;
  EXPECT_THAT(section(out, "applied"), HasSubstr("End a session after idle minutes:              15\nrc=0")) << out;
  EXPECT_THAT(section(out, "asked again"), HasSubstr("End a session after idle minutes:              15\nrc=0")) << out;
  EXPECT_THAT(section(out, "uninstall"),
              HasSubstr("Varo Pane Host is stopped and no longer starts at sign-in. Paired devices are kept.\nrc=0"));
  EXPECT_THAT(section(out, "after"), HasSubstr("rc=1")) << "the host was ended:\n" << out;

  // The start at sign-in was written with the quoted path, and is gone; program and state stay.
  EXPECT_FALSE(fs::exists(home / ".config/autostart/varopane-host.desktop"));
  EXPECT_TRUE(fs::exists(program));
  EXPECT_TRUE(fs::exists(home / ".local/state/varopane/host/identity.bin"));
  EXPECT_THAT(read_file(home / ".local/state/varopane/host/host.log"), HasSubstr("varopane")) << "the host ran";
  EXPECT_FALSE(fs::exists(home / ".local/share/applications/varopane.desktop"));
}

TEST(InstallForAUser, TheStartEntryQuotesAPathWithASpace) {
  if (::geteuid() != 0 || !varo::testkit::have_program("unshare")) GTEST_SKIP() << "needs root and unshare";
  TempDir dir;
  const fs::path home = dir / "a home";
  fs::create_directories(home);
  const fs::path script = dir / "steps.sh";
  // A host that cannot start (no service manager to ask is fine; a service it may not use ends it)
  // still leaves the entry: the entry is what this looks at.
  std::ofstream(script) << R"("$1" install --user --background --max-bitrate 9000000 --pair --service ftp://x; echo "rc=$?")";
  const std::string env = "env -i PATH=/usr/bin:/bin HOME='" + home.string() + "' ASAN_OPTIONS=detect_leaks=0";
  auto run = in_namespace(script, std::string("'") + VAROPANE_PROGRAM + "'", env);
  EXPECT_THAT(run.output, HasSubstr("rc=0")) << run.output;
  const std::string entry = read_file(home / ".config/autostart/varopane-host.desktop");
  EXPECT_THAT(entry, HasSubstr("\nExec=\"" + (home / ".local/share/varopane/varopane").string() +
                               "\" \"run\" \"--background\" \"--max-bitrate\" \"9000000\" \"--pair\" \"--service\" \"ftp://x\"\n"))
      << entry;
  EXPECT_THAT(read_file(home / ".local/share/applications/varopane.desktop"), HasSubstr("Name=Varo Pane\n"));
}

TEST(Uninstall, RootWithoutAServiceManagerIsToldAndNothingIsRemoved) {
  if (::geteuid() != 0 || !varo::testkit::have_program("unshare")) GTEST_SKIP() << "needs root and unshare";
  TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home / ".config/autostart");
  std::ofstream(home / ".config/autostart/varopane-host.desktop") << "[Desktop Entry]\nExec=\"/x/varopane\" \"run\"\n";
  // A /run of its own holds no systemd socket, and the system bus named is not there.
  const fs::path script = dir / "steps.sh";
  std::ofstream(script) << "mount -t tmpfs tmpfs /run && \"$1\" uninstall; echo \"rc=$?\"\n";
  const std::string env = "env -i PATH=/usr/bin:/bin HOME='" + home.string() +
                          "' DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/none ASAN_OPTIONS=detect_leaks=0 "
                          "LIBMOUNT_UTAB='" + (dir / "utab").string() + "' unshare --mount --propagation private";
  auto run = in_namespace(script, std::string("'") + VAROPANE_PROGRAM + "'", env);
  EXPECT_THAT(run.output, HasSubstr("Error: could not reach the service manager\n"));
  EXPECT_THAT(run.output, HasSubstr("systemd does not answer"));
  EXPECT_THAT(run.output, HasSubstr("rc=1"));
  EXPECT_THAT(run.output, Not(HasSubstr("no longer starts")));
  EXPECT_TRUE(fs::exists(home / ".config/autostart/varopane-host.desktop")) << "nothing was removed";
}

// Root installs the service under the test's own systemd; the test runs inside its namespaces
// (VARO_TEST_INSIDE_SYSTEMD), where "every running copy" is only the test's.
class InstallAsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!varo::testkit::inside_systemd()) return;
    signal.emplace(varo::testkit::SignalService::Config{varo::testkit::signal_service_binary()});
    machine.emplace();
    ASSERT_TRUE(signal->started());
    share.emplace("VAROPANE_SHARE_DIR", (dir() / "share").string());
    home.emplace("HOME", (dir() / "root-home").string());
    ASSERT_TRUE(machine->start_manager());
    std::ofstream(script()) << "\"$@\"; echo \"rc=$?\"\n";
  }
  void TearDown() override {
    if (machine) (void)service::remove();
  }
  // The program with its words.
  std::string run(const std::string& program, const std::string& words) {
    return varo::testkit::run_command("sh '" + script().string() + "' '" + program + "' " + words + " 2>&1").output;
  }
  static bool host_answers() { return test::ServiceMachine::host_answers(); }
  const TempDir& dir() const { return machine->dir; }
  fs::path script() const { return dir() / "run.sh"; }

  std::optional<varo::testkit::SignalService> signal;
  std::optional<test::ServiceMachine> machine;
  std::optional<ScopedEnv> share, home;
};

TEST_F(InstallAsRoot, InstallAgainAndUninstallFromTheInstalledProgram) {
  VARO_TEST_INSIDE_SYSTEMD({});
  const TempDir& dir = this->dir();
  const fs::path& program_dir = machine->program_dir;
  const std::string url = signal->url();
  auto refused = run(VAROPANE_PROGRAM, "install --pair --state '" + (dir / "D").string() + "'");
  EXPECT_THAT(refused, HasSubstr("Error: a host installed as a service does not take --state: its state is kept in " +
                                 (program_dir / "state").string() + ", which only administrators can change"));
  EXPECT_FALSE(service::is_installed()) << "refused before anything changed";

  const std::string options = "--service " + url + " --source test-pattern --input dry-run --no-tray";
  auto first = run(VAROPANE_PROGRAM, "install " + options);
  ASSERT_THAT(first, HasSubstr("rc=0")) << first;
  EXPECT_THAT(first, HasSubstr("Varo Pane Host is running as the system service VaroPaneHost, and starts with the "
                               "system.\n  program: " + (program_dir / "varopane").string() + "\n"));
  EXPECT_THAT(first, HasSubstr("  paired devices: 0\n"));
  EXPECT_THAT(first, HasSubstr("  Applications menu: Varo Pane (" + (dir / "share/applications/varopane.desktop").string()));
  ASSERT_TRUE(wait_until([&] { return host_answers(); }, 90s)) << read_file(program_dir / "state/host/host.log");
  struct stat st {};
  ASSERT_EQ(::stat((program_dir / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(fs::exists(program_dir / "state/host/identity.bin"));
  EXPECT_THAT(first, HasSubstr("  state:   " + (program_dir / "state/host").string() + " (identity "));

  // The unit it wrote, enabled, passes systemd's own check without a word.
  const fs::path unit = fs::path("/etc/systemd/system") / service::kUnit;
  EXPECT_THAT(read_file(unit), HasSubstr("\nExecStart=\"" + (program_dir / "varopane").string() + "\" \"service\" "
                                         "\"--service\" \"" + url + "\""));
  EXPECT_TRUE(fs::is_symlink(fs::path("/etc/systemd/system/multi-user.target.wants") / service::kUnit));
  auto verified = varo::testkit::verify_unit(unit);
  EXPECT_EQ(verified.code, 0) << verified.err;
  EXPECT_EQ(verified.err, "");

  // Options registered by hand that a service host does not take are left out of a reinstall.
  // The service refuses them, so the unit written with them stays without coming up.
  auto installed = service::installed_command_line();
  ASSERT_TRUE(installed);
  auto by_hand = service::install(service::command_line(
      installed->program, {"service", "--pair", "--state", "/srv/h", "--service", url, "--source", "test-pattern",
                           "--input", "dry-run", "--no-tray"}));
  EXPECT_FALSE(by_hand.ok()) << "a service with options it does not take came up";
  EXPECT_TRUE(service::is_installed());
  auto again = run(VAROPANE_PROGRAM, "install");
  ASSERT_THAT(again, HasSubstr("rc=0")) << again;
  EXPECT_THAT(again, HasSubstr("Left out of the service's options, as this program does not take them for a service: "
                               "--pair --state /srv/h\n"));
  EXPECT_THAT(again, HasSubstr("The service keeps its options: " + options + "\n"));
  installed = service::installed_command_line();
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->options,
            (Words{"--service", url, "--source", "test-pattern", "--input", "dry-run", "--no-tray"}));
  ASSERT_TRUE(wait_until([&] { return host_answers(); }, 90s)) << read_file(program_dir / "state/host/host.log");

  const std::string installed_program = (program_dir / "varopane").string();
  auto removed = run(installed_program, "uninstall");
  ASSERT_THAT(removed, HasSubstr("rc=0")) << removed;
  EXPECT_THAT(removed, HasSubstr("Varo Pane Host is stopped and its system service is removed.\n"));
  EXPECT_THAT(removed, HasSubstr("Removed its identity, paired devices and logs: " + (program_dir / "state").string()));
  // The program that ran the uninstall goes too, and with it the emptied folder.
  EXPECT_THAT(removed, HasSubstr("Removed its program: " + installed_program + "\n"));
  EXPECT_FALSE(service::is_installed());
  EXPECT_FALSE(fs::exists(program_dir / "state"));
  EXPECT_FALSE(fs::exists(installed_program));
  EXPECT_FALSE(fs::exists(program_dir));
  EXPECT_FALSE(fs::exists(dir / "share/applications/varopane.desktop"));
  EXPECT_TRUE(wait_until([&] { return !host_answers(); }, 30s));
}

}  // namespace
}  // namespace varopane::host::main
