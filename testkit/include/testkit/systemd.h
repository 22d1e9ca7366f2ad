// A real systemd for a test: PID 1 of the test's own pid, mount, cgroup, uts and ipc namespaces
// (and net, unless the test shares its loopback), with a private /run, the rest of the file
// system read-only but for the test's folder, and a unit folder of the test's own mounted on
// /etc/systemd/system, the only folder it reads units from. Units in it see the machine as
// programs do; commands reach it through nsenter. Inside, the test's folder is also
// /srv/varo-test, where a test run inside keeps its temporary folders: a short path, and not
// below /tmp, which a unit may have a private one of. Needs root and a cgroup2 hierarchy: where
// the machine has neither, `unavailable` says why, for the test to skip.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace varo::testkit {

struct Ran {
  int code = -1;
  std::string out, err;
};

struct SystemdOptions {
  // A D-Bus system bus inside (dbus.socket and dbus.service), for callers who are not root.
  bool system_bus = false;
  // The test's own network namespace, so units reach the test's loopback servers.
  bool share_network = false;
  // logind (systemd-logind) on that bus too, with what it starts for a user who signs in
  // (their runtime folder); implies the bus.
  bool logind = false;
  // systemd-journald, with every unit's output in the journal unless the unit says otherwise,
  // as on a PC (journalctl reads it).
  bool journal = false;
  // A PC's own folders: /etc writable over the machine's (what changes lives in the test's
  // folder), and empty /home, /opt and /usr/local/share, so that the test may add users
  // (useradd, sudoers, PAM) and `install` may use its usual places.
  bool users = false;
};

class NamespacedSystemd {
 public:
  using Options = SystemdOptions;
  // Why this machine cannot run one; none when it can.
  static std::optional<std::string> unavailable(const Options& options = {});

  explicit NamespacedSystemd(Options options = {});
  ~NamespacedSystemd();
  NamespacedSystemd(const NamespacedSystemd&) = delete;
  NamespacedSystemd& operator=(const NamespacedSystemd&) = delete;

  // Up and "running" (what it said otherwise is in `failure`).
  bool started() const { return started_; }
  const std::string& failure() const { return failure_; }

  // The test's folder (writable inside too) and the unit folder, as this process sees them.
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path units() const { return dir_.path() / "units"; }

  // Runs a shell command inside, as root or as another user; absolute paths only (the folder
  // is not kept).
  Ran run(const std::string& command, std::optional<uint32_t> uid = std::nullopt) const;
  // `systemctl show -p NAME --value UNIT`, trimmed.
  std::string property(const std::string& unit, const std::string& name) const;
  // Sets variables for every unit started from now on ("NAME=value").
  bool set_environment(const std::vector<std::string>& vars) const;
  // The namespace's PID 1 as this process sees it.
  pid_t init_pid() const { return init_pid_; }

 private:
  std::string enter() const;

  Options options_;
  TempDir dir_;
  std::filesystem::path cgroup_;
  pid_t unshare_pid_ = -1;
  pid_t init_pid_ = -1;
  bool started_ = false;
  std::string failure_;
};

// A test whose own process must be inside (it calls the service operations itself) runs again
// there: the outer run boots the systemd and runs this test's program with this test alone,
// the inner run does the work. Temporary folders of the inner run lie in the systemd's folder
// (as /srv/varo-test/tmp), the only one it may write; `env` is added to its environment.
bool inside_systemd();
Ran run_current_test_inside(const NamespacedSystemd& systemd, const std::vector<std::string>& env = {});

// A line for the person running the tests (a figure the test found, where a picture is):
// printed on standard output, by the outer run for a test run inside.
void show(const std::string& line);

// Where a test writes a file for the person running the tests (a screenshot): the folder the
// tests run in (the build's), where the outer run copies it for a test run inside, which may
// write only its own folder. The file's place for them is shown.
std::filesystem::path keep_path(const std::string& name);

// In a test body: outside, boots a systemd with those options (or skips, saying why), runs the
// test again inside and passes on its result; inside, goes on with the body.
#define VARO_TEST_INSIDE_SYSTEMD(options, ...)                                              \
  if (!::varo::testkit::inside_systemd()) {                                                 \
    const ::varo::testkit::SystemdOptions options_outside = options;                        \
    if (auto why = ::varo::testkit::NamespacedSystemd::unavailable(options_outside)) GTEST_SKIP() << *why; \
    ::varo::testkit::NamespacedSystemd systemd_outside(options_outside);                    \
    ASSERT_TRUE(systemd_outside.started()) << systemd_outside.failure();                    \
    auto inner = ::varo::testkit::run_current_test_inside(systemd_outside, ##__VA_ARGS__);   \
    EXPECT_EQ(inner.code, 0) << inner.out << inner.err;                                     \
    return;                                                                                 \
  }

// A user of the test's systemd (with `users`), made with useradd and a home of their own, in
// the groups named (made when missing); their uid, or none with the reason in `why`.
std::optional<uint32_t> add_user(const std::string& name, const std::vector<std::string>& groups = {},
                                 std::string* why = nullptr);

// A login session opened through PAM, as a display manager opens one, inside the test's systemd
// (with `logind`): pam_loginuid and pam_systemd, so logind makes it a session of its own (named
// by its audit session, "2"), or pam_systemd alone with class "greeter" for a sign-in screen
// (which logind names "c1"). Its leader stays root and holds the session; inside it a program
// runs as the user. Closed (pam_close_session) when dropped.
class LoginSession {
 public:
  struct Options {
    std::string user;
    bool greeter = false;
    std::string display;                // ":N": an X11 session on seat0 shown there; empty: a text one
    std::string xauthority;             // XAUTHORITY of the leader and of the program
    std::vector<std::string> program{"/bin/sleep", "infinity"};  // run as the user, in the session
  };
  // Nullptr with the reason in `why` when PAM or logind refused.
  static std::unique_ptr<LoginSession> open(const Options& options, std::string* why = nullptr);
  ~LoginSession();
  LoginSession(const LoginSession&) = delete;
  LoginSession& operator=(const LoginSession&) = delete;

  // logind's name of the session.
  const std::string& id() const { return id_; }
  // The program's process, running as the user inside the session.
  pid_t program_pid() const { return program_pid_; }
  std::string log() const;

 private:
  LoginSession() = default;
  TempDir dir_;
  std::unique_ptr<Child> leader_;
  std::string id_;
  pid_t program_pid_ = 0;
};

// `systemd-analyze verify` of a unit file, in a mount namespace of its own so that it writes
// nothing to the machine's /run.
Ran verify_unit(const std::filesystem::path& file);

// A text as one word for /bin/sh.
std::string shell_word(const std::string& text);

}  // namespace varo::testkit
