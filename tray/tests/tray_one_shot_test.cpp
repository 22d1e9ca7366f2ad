// The tray's one-shot steps as an administrator's copy runs them: Forget and Privacy without any
// display (pkexec gives none), and the pairing pane on the display of the user's tray that
// started it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "host/control/ask_host.h"
#include "testkit/env.h"
#include "testkit/host_process.h"
#include "testkit/signal_service.h"
#include "testkit/testkit.h"
#include "tray/tray_command.h"
#include "x11_screen.h"

namespace varopane::tray {
namespace {

using namespace std::chrono_literals;
using varo::testkit::run_command;

std::string lsan() {
  return "LSAN_OPTIONS=suppressions=" + std::string(VARO_SOURCE_DIR) +
         "/tray/tests/lsan-fonts.supp:print_suppressions=0";
}

TEST(TrayOneShot, ForgetAndPrivacyRunWithoutADisplay) {
  varo::testkit::SignalService service({varo::testkit::signal_service_binary()});
  ASSERT_TRUE(service.started());
  varo::testkit::HostRun host(service.url(), {});
  varo::testkit::ScopedEnv run_dir("VAROPANE_RUN_DIR", host.run_dir.string());
  ASSERT_TRUE(varo::testkit::wait_until(
      [&] { return host::hosting::ask_host(host.pipe_name(), host::control::command::State{}).ok(); }, 30s))
      << host.log();
  const std::string tray = "env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS " + lsan() +
                           " VAROPANE_RUN_DIR=" + host.run_dir.string() + " " + varo::testkit::program +
                           " tray ";

  auto changed = run_command(tray + "--lock-when-ended on --pipe " + host.pipe_name() + " 2>&1");
  EXPECT_EQ(changed.code, 0) << changed.output;
  auto state = host::hosting::ask_host(host.pipe_name(), host::control::command::State{});
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_TRUE(state->reply.state.settings.lock_when_ended);

  auto forgot =
      run_command(tray + "--forget " + std::string(64, 'a') + " --pipe " + host.pipe_name() + " 2>&1");
  EXPECT_EQ(forgot.code, 0) << forgot.output;
  EXPECT_TRUE(host.logged("forgot a paired device from the tray")) << host.log();

  // A step that did not happen says why, on standard error, and fails.
  auto refused = run_command(tray + "--forget " + std::string(64, 'a') + " --pipe VaroPaneHost-5eed 2>&1");
  EXPECT_EQ(refused.code, 1) << refused.output;
  EXPECT_NE(refused.output.find("Varo Pane Host: The device was not removed: "), std::string::npos)
      << refused.output;
  EXPECT_NE(refused.output.find("Error: The device was not removed: "), std::string::npos) << refused.output;
}

// pkexec runs the program in its own process, whose parent is the tray that ran pkexec, and clears
// DISPLAY. The pane takes the parent's display only when the parent is the user pkexec names.
TEST(TrayOneShot, AnElevatedPairingPaneTakesTheDisplayOfTheTrayThatStartedIt) {
  test::ManagedScreen screen;
  ASSERT_TRUE(screen.start(800, 600)) << screen.why;
  const std::string display = screen.x->display();
  struct Case {
    uid_t named;
    bool shows;
  };
  for (Case c : {Case{::getuid(), true}, Case{::getuid() + 1, false}}) {
    SCOPED_TRACE(c.named);
    varo::testkit::TempDir dir;
    // The parent: a shell whose own environment has the display; its child has none.
    std::string script = "env -u DISPLAY PKEXEC_UID=" + std::to_string(c.named) + " " + lsan() +
                         " XDG_RUNTIME_DIR=" + dir.path().string() + " " + varo::testkit::program +
                         " tray --pairing --pipe VaroPaneHost-5eed & echo $! > " + (dir / "pid").string() +
                         "; wait $!; echo ended $?";
    varo::testkit::Child parent({"sh", "-c", script}, dir / "log", {"DISPLAY=" + display});
    if (c.shows) {
      EXPECT_TRUE(varo::testkit::wait_until([&] {
        return test::named(display, "Varo Pane Host: pairing").has_value();
      })) << varo::testkit::read_file(dir / "log");
      auto pid = varo::testkit::read_file(dir / "pid");
      ASSERT_FALSE(pid.empty());
      ::kill(std::stoi(pid), SIGTERM);
    }
    auto ended = parent.wait(20s);
    ASSERT_TRUE(ended.has_value());
    if (!c.shows) {
      EXPECT_NE(varo::testkit::read_file(dir / "log").find("no X display"), std::string::npos)
          << varo::testkit::read_file(dir / "log");
      EXPECT_NE(varo::testkit::read_file(dir / "log").find("ended 1"), std::string::npos);
    }
  }
}

// The tray waits for its administrator's steps: a declined prompt says nothing, a step that
// failed gives its own error (here a real Forget with no host, as root runs it without pkexec),
// and one that ended without saying why gives its code.
TEST(TrayOneShot, AnAdministratorsStepThatFailedSaysWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "started through pkexec, which asks for a password";
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> says;  // the start of what `failed` gets; none: not called
  };
  const std::vector<Case> cases{
      {"/bin/sh", {"-c", "exit 126"}, std::nullopt},
      {"/bin/sh", {"-c", "exit 0"}, std::nullopt},
      {"/bin/sh", {"-c", "exit 3"}, "the administrator's window ended with code 3"},
      {varo::testkit::program,
       {"tray", "--forget", std::string(64, 'a'), "--pipe", "VaroPaneHost-5eed"},
       "The device was not removed: the Varo Pane host is not running"},
  };
  varo::testkit::ScopedEnv no_display("DISPLAY", "");
  varo::testkit::ScopedEnv leaks("LSAN_OPTIONS", lsan().substr(std::string("LSAN_OPTIONS=").size()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    struct Seen {
      std::mutex mutex;
      std::optional<std::string> text;
      bool ended = false;
    };
    auto seen = std::make_shared<Seen>();
    ASSERT_TRUE(start_elevated(c.program, c.args, [seen](std::optional<std::string> why) {
      std::lock_guard lock(seen->mutex);
      seen->text = std::move(why);
      seen->ended = true;
    }));
    ASSERT_TRUE(varo::testkit::wait_until(
        [&] {
          std::lock_guard lock(seen->mutex);
          return seen->ended;
        },
        20s));
    std::lock_guard lock(seen->mutex);
    ASSERT_EQ(seen->text.has_value(), c.says.has_value()) << seen->text.value_or("");
    if (c.says) {
      EXPECT_EQ(seen->text->substr(0, c.says->size()), *c.says) << *seen->text;
    }
  }
}

}  // namespace
}  // namespace varopane::tray
