// The service's tray icon for the people at the PC, under a real systemd with logind (the test
// runs inside its namespaces, with users and login sessions of its own opened through PAM) on a
// screen with trayer: the administrator signed in at the console has the service's host in the
// icon the service started for them, and its menu opens the pairing pane (pictures of both kept
// beside the build), and the icon goes when they sign out; a standard user signed in there is shown the host and its settings but may
// not change them; a user elsewhere is refused, their icon says the host is not running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "testkit/signal_service.h"
#include "testkit/systemd.h"
#include "x11_screen.h"

namespace varopane::tray {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using varo::testkit::LoginSession;
using varo::testkit::read_file;
using varo::testkit::run_command;
using varo::testkit::shell_word;
using varo::testkit::wait_until;

const std::string kProgram = VARO_BINARY_DIR "/program/varopane";
const std::string kLog = "/opt/varopane/state/host/host.log";

// A docked icon of ours whose tooltip is that.
std::optional<test::Found> icon_saying(const std::string& display, const std::string& tooltip) {
  return test::find_window(display, [&](const test::Found& f) {
    return f.res_class == "VaroPane" && f.parent_class == "trayer" && f.name == tooltip;
  });
}

// A command as that user, with the screen: the way a program of theirs started outside any
// session runs.
varo::testkit::CommandResult as_user(const std::string& user, const std::string& display, const std::string& command) {
  return run_command("setpriv --reuid=" + user + " --regid=" + user + " --init-groups env -i HOME=/home/" + user +
                     " USER=" + user + " DISPLAY=" + display + " PATH=/usr/bin:/bin /bin/sh -c " +
                     shell_word(command) + " 2>&1");
}

TEST(TrayForTheService, ThePeopleAtTheScreenAndElsewhere) {
  test::ManagedScreen screen;
  if (!varo::testkit::inside_systemd()) ASSERT_TRUE(screen.start(800, 600, true)) << screen.why;
  VARO_TEST_INSIDE_SYSTEMD((varo::testkit::SystemdOptions{.logind = true, .journal = true, .users = true}),
                           {"VARO_TEST_SCREEN=" + screen.x->display()});
  const std::string display = std::getenv("VARO_TEST_SCREEN");
  varo::testkit::SignalService signal({varo::testkit::signal_service_binary()});
  ASSERT_TRUE(signal.started());
  std::string why;
  for (const auto& [name, groups] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"vpadmin", {"sudo"}}, {"vpplain", {}}, {"vpother", {}}})
    ASSERT_TRUE(varo::testkit::add_user(name, groups, &why)) << why;
  auto installed = run_command(kProgram + " install --service " + signal.url() +
                               " --source test-pattern --input dry-run 2>&1");
  ASSERT_EQ(installed.code, 0) << installed.output;

  // The administrator signs in at the screen: the icon the service starts for them has the
  // service's host.
  auto admin = LoginSession::open({.user = "vpadmin", .display = display}, &why);
  ASSERT_TRUE(admin) << why;
  std::optional<test::Found> icon;
  ASSERT_TRUE(wait_until([&] { return (icon = icon_saying(display, "Varo Pane Host: connected to the service")).has_value(); },
                         60s))
      << read_file(kLog);

  // Its menu (by the pointer on the icon), then "Show Pairing Code…" (the first entry that
  // begins with "s"): the pairing pane, with the link of the pairing the host opened for it.
  ASSERT_EQ(run_command("xdotool mousemove --sync 400 300 mousemove --sync " + test::centre(icon->g) + " click 3").code, 0);
  ASSERT_TRUE(wait_until([&] { return test::drawn_menu(display).has_value(); }));
  test::keep_screenshot(display, 0, varo::testkit::keep_path("tray-service-menu.png").string());
  ASSERT_EQ(run_command("xdotool key s Return").code, 0);
  std::optional<test::Found> pane;
  ASSERT_TRUE(wait_until([&] { return (pane = test::named(display, "Varo Pane Host: pairing")).has_value(); }, 30s));
  ASSERT_TRUE(wait_until([&] { return read_file(kLog).find("pairing opened from the tray") != std::string::npos; }))
      << read_file(kLog);
  std::this_thread::sleep_for(500ms);  // drawn
  test::keep_screenshot(display, 0, varo::testkit::keep_path("tray-service-pairing.png").string());
  // The pane is the administrator's own program, not root's.
  auto owner = run_command("xdotool search --name '^Varo Pane Host: pairing$' getwindowpid | xargs ps -o user= -p");
  EXPECT_THAT(owner.output, HasSubstr("vpadmin"));

  // Signed out: the icon goes with the sign-in. The standard user signs in; their icon has the
  // host as well (and so the pairing item), but the host tells them its settings without
  // letting them change them.
  admin.reset();
  ASSERT_TRUE(wait_until([&] { return !icon_saying(display, "Varo Pane Host: connected to the service"); }, 30s))
      << read_file(kLog);
  auto plain = LoginSession::open(
      {.user = "vpplain", .display = display,
       // From inside the session, once its host is up.
       .program = {"/bin/sh", "-c", "for i in $(seq 300); do " + kProgram + " privacy > shown.txt 2>&1 && break; "
                                    "sleep 0.2; done; " + kProgram +
                                    " privacy --lock-when-ended on > changed.txt 2>&1; exec sleep infinity"}},
      &why);
  ASSERT_TRUE(plain) << why;
  EXPECT_TRUE(wait_until([&] { return icon_saying(display, "Varo Pane Host: connected to the service").has_value(); },
                         60s))
      << read_file(kLog);
  ASSERT_TRUE(wait_until([&] { return !read_file("/home/vpplain/changed.txt").empty(); }, 30s));
  EXPECT_THAT(read_file("/home/vpplain/shown.txt"), HasSubstr("Lock this PC when a session ends:              off\n"));
  EXPECT_EQ(read_file("/home/vpplain/changed.txt"), "Error: the host did not change them: this needs an administrator\n");

  // Another user, not at the screen: refused, and told so as a refused read; their own icon
  // finds no host it may see.
  auto other = as_user("vpother", display, kProgram + " privacy");
  EXPECT_EQ(other.code, 1);
  EXPECT_EQ(other.output, "Error: the host would not show them: this needs an administrator\n");
  varo::testkit::Child other_tray({"setpriv", "--reuid=vpother", "--regid=vpother", "--init-groups", "env", "-i",
                                   "HOME=/home/vpother", "DISPLAY=" + display, kProgram, "tray", "--pipe", "VaroPaneHost"});
  EXPECT_TRUE(wait_until([&] { return icon_saying(display, "Varo Pane Host: not running").has_value(); }, 30s));
  EXPECT_TRUE(icon_saying(display, "Varo Pane Host: connected to the service")) << "the user at the screen's stays";
  other_tray.stop();
  plain.reset();
  EXPECT_EQ(run_command("/opt/varopane/varopane uninstall >/dev/null 2>&1").code, 0);
}

}  // namespace
}  // namespace varopane::tray
