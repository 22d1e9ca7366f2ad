// The host service's operations under a real systemd, PID 1 of the test's own namespaces: the
// unit written, read back, enabled and started; stop, start, a start of a running service
// refused; a killed service started again by systemd; removal; a caller who is not root asking
// over the system bus, refused at once; a service that does not come up; no systemd at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/system/service_manager.h"
#include "testkit/systemd.h"
#include "testkit/testkit.h"

namespace varoplatform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using varo::testkit::NamespacedSystemd;
using varo::testkit::Ran;
using varo::testkit::shell_word;
using varo::testkit::wait_until;

constexpr uint32_t kNobody = 65534;
constexpr const char* kAdministrator = "error: this needs administrator rights: run it as root (sudo) and try again\n";

class SystemdService : public testing::Test {
 protected:
  void boot(NamespacedSystemd::Options options = {}) {
    if (auto why = NamespacedSystemd::unavailable(options)) GTEST_SKIP() << *why;
    systemd.emplace(options);
    ASSERT_TRUE(systemd->started()) << systemd->failure();
  }
  Ran probe(const std::string& args, std::optional<uint32_t> uid = std::nullopt) {
    return systemd->run(std::string(VARO_SERVICE_PROBE) + " " + args, uid);
  }
  std::string show(const std::string& name) { return systemd->property(service::kUnit, name); }
  fs::path unit_file() { return systemd->units() / service::kUnit; }

  std::optional<NamespacedSystemd> systemd;
};

TEST_F(SystemdService, InstallQueryStopStartRestartAndRemove) {
  boot();
  // Options with what each quoting on the way could break: a space, "%", "$", a quote, a backslash.
  const std::string tricky = "50% of $HOME \"q\" a\\b";
  auto installed = probe("install " + shell_word(VARO_TEST_SERVICE) + " --name " + shell_word(tricky) + " --flag");
  ASSERT_EQ(installed.out, "ok\n") << installed.err;
  ASSERT_TRUE(fs::exists(unit_file()));
  EXPECT_TRUE(fs::is_symlink(systemd->units() / "multi-user.target.wants" / service::kUnit)) << "enabled";
  EXPECT_EQ(show("UnitFileState"), "enabled");
  EXPECT_EQ(show("ActiveState"), "active");

  // The unit as written passes systemd's own check without a word.
  auto verified = varo::testkit::verify_unit(unit_file());
  EXPECT_EQ(verified.code, 0) << verified.err;
  EXPECT_EQ(verified.err, "");

  EXPECT_EQ(probe("is-installed").out, "ok true\n");
  EXPECT_EQ(probe("installed").out, "ok " + std::string(VARO_TEST_SERVICE) + "\n--name\n" + tricky + "\n--flag\n");
  const std::string pid = show("MainPID");
  EXPECT_EQ(probe("query").out, "ok running " + pid + "\n");

  // Started while it runs: refused (a start that runs already is not a start).
  EXPECT_THAT(probe("start").out, HasSubstr("error: the Varo Pane service did not start again"));
  ASSERT_EQ(probe("stop").out, "ok\n");
  EXPECT_EQ(probe("query").out, "ok stopped 0\n");
  EXPECT_EQ(show("Result"), "success") << "the service reported its stop and ended well";
  ASSERT_EQ(probe("start").out, "ok\n");
  ASSERT_TRUE(wait_until([&] { return show("ActiveState") == "active"; }, 10s));

  // Killed: systemd starts it again after the unit's delay, as another process.
  const std::string before = show("MainPID");
  ASSERT_EQ(systemd->run("kill -KILL " + before).code, 0);
  ASSERT_TRUE(wait_until([&] { return show("NRestarts") == "1" && show("ActiveState") == "active"; }, 30s))
      << show("ActiveState") << " " << show("SubState");
  EXPECT_NE(show("MainPID"), before);
  EXPECT_EQ(probe("start-and-stay 300").out, "ok true\n") << "one that runs already is what was asked for";

  // Installed again over itself: stopped, rewritten, started; one unit still.
  installed = probe("install " + shell_word(VARO_TEST_SERVICE) + " --other");
  ASSERT_EQ(installed.out, "ok\n") << installed.err;
  EXPECT_EQ(probe("installed").out, "ok " + std::string(VARO_TEST_SERVICE) + "\n--other\n");
  EXPECT_EQ(show("ActiveState"), "active");

  EXPECT_EQ(probe("remove").out, "ok true\n");
  EXPECT_FALSE(fs::exists(unit_file()));
  EXPECT_FALSE(fs::exists(systemd->units() / "multi-user.target.wants" / service::kUnit));
  EXPECT_EQ(probe("is-installed").out, "ok false\n");
  EXPECT_EQ(show("ActiveState"), "inactive");
  // Nothing installed: nothing to stop, start or remove; nothing to wait for.
  EXPECT_EQ(probe("remove").out, "ok false\n");
  EXPECT_EQ(probe("stop").out, "ok\n");
  EXPECT_EQ(probe("start").out, "ok\n");
  EXPECT_EQ(probe("installed").out, "ok none\n");
  EXPECT_EQ(probe("wait-stopped 100").out, "error: the Varo Pane service is not installed\n");
  EXPECT_EQ(probe("start-and-stay 100").out, "error: the Varo Pane service is not installed\n");
}

// The service has a /tmp of its own: a program that lies below the system's /tmp (a build tree,
// a copy from a download folder) still starts, bound in.
TEST_F(SystemdService, AProgramBelowTmpStarts) {
  boot();
  char folder[] = "/tmp/varo-unit-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  ASSERT_EQ(::chmod(folder, 0755), 0);
  const fs::path copy = fs::path(folder) / "varo_test_service";
  fs::copy_file(VARO_TEST_SERVICE, copy);
  auto installed = probe("install " + shell_word(copy.string()));
  EXPECT_EQ(installed.out, "ok\n") << installed.err;
  EXPECT_EQ(show("ActiveState"), "active");
  EXPECT_EQ(probe("remove").out, "ok true\n");
  fs::remove_all(folder);
}

TEST_F(SystemdService, ACallerWhoIsNotRootIsRefusedAtOnce) {
  boot({.system_bus = true});
  ASSERT_EQ(probe("install " + shell_word(VARO_TEST_SERVICE)).out, "ok\n");
  // Anyone may ask how it stands; on the system bus, as systemd allows it.
  EXPECT_EQ(probe("is-installed", kNobody).out, "ok true\n");
  EXPECT_THAT(probe("query", kNobody).out, HasSubstr("ok running "));
  // Changing it needs root: the refusal is the answer, not a wait for a stop that never comes.
  EXPECT_EQ(probe("stop", kNobody).out, kAdministrator);
  EXPECT_EQ(probe("remove", kNobody).out, kAdministrator);
  EXPECT_EQ(probe("install " + shell_word(VARO_TEST_SERVICE), kNobody).out, kAdministrator);
  EXPECT_EQ(show("ActiveState"), "active");
  EXPECT_TRUE(fs::exists(unit_file()));
  EXPECT_EQ(probe("remove").out, "ok true\n");
}

TEST_F(SystemdService, AServiceThatDoesNotComeUpIsNotCalledStarted) {
  boot();
  auto installed = probe("install " + shell_word(VARO_TEST_SERVICE) + " --exit-after-ms 0");
  EXPECT_THAT(installed.out, HasSubstr("error: the Varo Pane service is installed but did not start: "
                                       "systemd gives its result as \"exit-code\""));
  EXPECT_EQ(probe("is-installed").out, "ok true\n");
  // One that comes up and ends within the stay did not keep running.
  ASSERT_EQ(probe("install " + shell_word(VARO_TEST_SERVICE) + " --exit-after-ms 1500").out, "ok\n");
  EXPECT_EQ(probe("start-and-stay 5000").out, "ok false\n");
  EXPECT_EQ(probe("remove").out, "ok true\n");
}

TEST_F(SystemdService, WithoutSystemdNothingIsInstalledAndTheCallerIsTold) {
  if (auto why = NamespacedSystemd::unavailable()) GTEST_SKIP() << *why;
  // A /run of its own holds no private socket, and the system bus named is not there.
  varo::testkit::TempDir scratch;
  auto ask = [&](const std::string& op) {
    const std::string inner = "mount -t tmpfs tmpfs /run && DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/none " +
                              std::string(VARO_SERVICE_PROBE) + " " + op;
    return varo::testkit::run_command("LIBMOUNT_UTAB=" + shell_word((scratch.path() / "utab").string()) +
                                      " unshare --mount --propagation private sh -c " + shell_word(inner)).output;
  };
  EXPECT_EQ(ask("is-installed"), "ok false\n");
  EXPECT_THAT(ask("check-installed"), HasSubstr("error: could not reach the service manager: systemd does not answer: "));
  EXPECT_THAT(ask("remove"), HasSubstr("error: could not reach the service manager"));
}

}  // namespace
}  // namespace varoplatform
