// The system folder's commands and the administrator test, with real child processes.
#include "host/system/administrator.h"
#include "host/system/system_command.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "testkit/fork.h"
#include "testkit/testkit.h"

namespace varopane::host {
namespace {

// Runs real shell scripts through main::system_command and checks exit code, both output streams
// and failures to start. The fixture points the system folder variable at a temporary directory
// for each test, and script() fills that directory with executables. The environment is
// process-wide, so TearDown puts back the earlier state. The administrator test stands apart from
// the fixture and covers both outcomes when run as root.
class SystemFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv(main::kSystemDirVariable);
    // Copied at once, because the setenv below may invalidate the pointer getenv returned.
    if (old) saved_ = old;
    setenv(main::kSystemDirVariable, dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) setenv(main::kSystemDirVariable, saved_->c_str(), 1);
    else unsetenv(main::kSystemDirVariable);
  }
  void script(const std::string& name, const std::string& body) {
    auto p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the script is completely
    // written before it is made executable and run.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    chmod(p.c_str(), 0755);
  }
  varo::testkit::TempDir dir_;
  std::optional<std::string> saved_;
};

TEST_F(SystemFolder, RunsTheFoldersProgramWithItsArgumentsAndCollectsBothStreams) {
  script("pnputil", "printf 'out:%s:%s\\n' \"$1\" \"$2\"; echo err >&2; exit 3\n");
  auto run = main::system_command("pnputil").arg("/enable-device").arg("ROOT\\DISPLAY\\0000").output();
  ASSERT_TRUE(run.ok()) << run.error().text();
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_EQ(run->out, "out:/enable-device:ROOT\\DISPLAY\\0000\n");
  EXPECT_EQ(run->err, "err\n");
}

TEST_F(SystemFolder, LargeOutputOnBothStreamsDoesNotStallTheChild) {
  // More than a pipe holds on each stream: reading only one of them would deadlock.
  script("chatty", "head -c 200000 /dev/zero | tr '\\0' a; head -c 200000 /dev/zero | tr '\\0' b >&2\n");
  auto run = main::system_command("chatty").output();
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->out.size(), 200000u);
  EXPECT_EQ(run->err.size(), 200000u);
  EXPECT_EQ(run->exit_code, 0);
}

TEST_F(SystemFolder, NoFolderOrAMissingProgramFailsToStartInsteadOfSearchingThePath) {
  auto missing = main::system_command("no-such-tool").output();
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("could not start"), std::string::npos);

  // An empty value and a relative folder must both be refused; the unset variable follows below.
  for (const char* value : {"", "relative/dir"}) {
    setenv(main::kSystemDirVariable, value, 1);
    // `sh` is on every PATH; it must still not be found.
    EXPECT_FALSE(main::system_command("sh").output().ok()) << value;
  }
  unsetenv(main::kSystemDirVariable);
  EXPECT_FALSE(main::system_command("sh").output().ok());
}

TEST(Administrator, TheSuperuserPassesAndAPlainUserIsToldToUseSudo) {
  // Without root there are no rights to give up, so only the refusal can be checked here.
  if (geteuid() != 0) {
    auto s = service::require_administrator();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "this needs administrator rights: open the console with sudo and try again");
    return;
  }
  EXPECT_TRUE(service::require_administrator().ok());
  // The same check in a child that gave up the superuser's rights.
  varo::testkit::Forked child([](int fd) {
    // The group goes first: after setuid the process would no longer have the right to change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      varo::testkit::say(fd, "setuid failed");
      return;
    }
    auto s = service::require_administrator();
    // The result travels back as text, since a failed expectation in the child would not count in
    // the parent.
    varo::testkit::say(fd, s.ok() ? "allowed" : s.error().text());
  });
  EXPECT_EQ(child.line(), "this needs administrator rights: open the console with sudo and try again");
}

}  // namespace
}  // namespace varopane::host
