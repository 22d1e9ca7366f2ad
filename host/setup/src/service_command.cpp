// The `service` command: the dispatcher hands controls to the handler below, and the service's
// main runs the loop on a machine of real processes: the host in its own process group (ended
// with the service, which it also watches) on the console session's screen, the tray icon as
// the user signed in there.
#include "host/setup/service_command.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/log.h"
#include "host/setup/service_loop.h"
#include "platform/system/session.h"
#include "platform/system/process.h"
#include "platform/system/user_process.h"
#include "platform/system/service_manager.h"
#include "update/service_update.h"

extern char** environ;

namespace varopane::host_service {
namespace {

constexpr const char* kTarget = "varopane::host_service";
namespace process = varoplatform::process;
using namespace std::chrono_literals;

// Shared by the control handler, console_stop and the loop: set, then the wake-up.
std::atomic<bool> stop_flag{false};
std::atomic<bool> end_tray_flag{false};
std::atomic<int> wake_fd{-1};

void wake() {
  int fd = wake_fd.load();
  uint64_t one = 1;
  if (fd >= 0) (void)!::write(fd, &one, sizeof one);
}

// Starts `argv` with `env`, in a process group of its own (the host's job) or a session of its
// own (the tray, which outlives a stop from the manager).
varo::Result<pid_t> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool own_session) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_session) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  } else {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  std::vector<std::string> words = argv, vars = env;
  std::vector<char*> a, e;
  for (auto& w : words) a.push_back(w.data());
  a.push_back(nullptr);
  for (auto& v : vars) e.push_back(v.data());
  e.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, a[0], &actions, &attr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return varo::fail(process::system_text(rc));
  return pid;
}

std::vector<std::string> own_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

// The session's screen for a program shown there: its display and the key to it.
void add_screen(std::vector<std::string>& env, const std::optional<varoplatform::sessions::Screen>& screen) {
  std::erase_if(env, [](const std::string& v) { return v.starts_with("DISPLAY=") || v.starts_with("XAUTHORITY="); });
  if (!screen) return;
  if (!screen->display.empty()) env.push_back("DISPLAY=" + screen->display);
  if (!screen->xauthority.empty()) env.push_back("XAUTHORITY=" + screen->xauthority);
}

class LinuxMachine final : public ServiceMachine {
 public:
  LinuxMachine(std::filesystem::path program, std::vector<std::string> host_args, int wake)
      : program_(std::move(program)), host_args_(std::move(host_args)), wake_(wake) {}
  ~LinuxMachine() override { reap_host(); }

  std::optional<SessionId> console_session() override { return varoplatform::sessions::console_session(); }
  std::optional<varoplatform::sessions::SignedIn> signed_in(const SessionId& session) override {
    return varoplatform::sessions::signed_in(session);
  }

  varo::Status start_host(const SessionId& session) override {
    std::vector<std::string> argv{program_.string()};
    argv.insert(argv.end(), host_args_.begin(), host_args_.end());
    // The host runs as this service's account, on the console session's screen: the display
    // of whoever is signed in there, or of the sign-in screen.
    auto env = own_environment();
    add_screen(env, varoplatform::sessions::screen_of(session));
    // No login session holds the service's processes: the host is told which one it serves.
    std::erase_if(env, [](const std::string& v) { return v.starts_with("VAROPANE_CONSOLE_SESSION="); });
    env.push_back("VAROPANE_CONSOLE_SESSION=" + session);
    auto pid = spawn(argv, env, false);
    if (!pid) return std::move(pid).error();
    host_pid_ = *pid;
    host_fd_ = process::OwnedFd(int(::syscall(SYS_pidfd_open, *pid, 0)));
    return varo::ok();
  }

  bool host_ended() override {
    if (host_pid_ < 0) return true;
    int status = 0;
    if (::waitpid(host_pid_, &status, WNOHANG) != host_pid_) return false;
    host_pid_ = -1;
    host_fd_ = process::OwnedFd();
    return true;
  }

  void end_host() override {
    if (host_pid_ < 0) return;
    // The whole job: the host and whatever it started in its group.
    ::kill(-host_pid_, SIGKILL);
    pollfd p{host_fd_.get(), POLLIN, 0};
    (void)::poll(&p, 1, 5000);
    reap_host();
  }

  varo::Status start_tray(const SessionId& session, const varoplatform::sessions::SignedIn& who,
                          uint32_t uid) override {
    // As that user, on that session's screen; the runtime folder is the signed-in account's.
    varoplatform::process::RunAs as{uid, who.display, who.xauthority,
                                    uid == who.account.uid ? who.runtime_dir : std::string()};
    auto started = varoplatform::process::spawn_as_user(program_, {"tray", "--pipe", "VaroPaneHost"}, as);
    if (!started) return std::move(started).error();
    trays_.push_back({std::move(*started), session, who.logon_id});
    return varo::ok();
  }

  void end_tray() override {
    if (!trays_.empty()) signal(trays_.back().process, SIGTERM);
  }

  void wait(std::chrono::milliseconds limit, bool host_running) override {
    pollfd fds[2] = {{wake_, POLLIN, 0}, {host_fd_.get(), POLLIN, 0}};
    int n = ::poll(fds, host_running && host_fd_.get() >= 0 ? 2 : 1, int(limit.count()));
    if (n > 0 && fds[0].revents) {
      uint64_t count = 0;
      (void)!::read(wake_, &count, sizeof count);
    }
    // Tray icons are not watched; one that ended is forgotten, and one whose sign-in is over
    // (signed out, the session gone or closing) is asked to end, as the session's own programs are.
    std::erase_if(trays_, [](const Tray& t) { return varoplatform::process::has_ended(t.process); });
    for (auto& t : trays_) {
      if (t.asked_to_end) continue;
      if (varoplatform::sessions::logon_of(t.session) == t.logon) continue;
      VARO_INFO(kTarget, "service: ending the tray icon of session {}: that sign-in is over", t.session);
      signal(t.process, SIGTERM);
      t.asked_to_end = true;
    }
  }

 private:
  void reap_host() {
    if (host_pid_ < 0) return;
    if (::waitpid(host_pid_, nullptr, WNOHANG) == host_pid_) host_pid_ = -1;
    host_fd_ = process::OwnedFd();
  }

  std::filesystem::path program_;
  std::vector<std::string> host_args_;
  int wake_;
  pid_t host_pid_ = -1;
  process::OwnedFd host_fd_;
  struct Tray {
    process::OwnedFd process;
    SessionId session;
    uint64_t logon = 0;
    bool asked_to_end = false;
  };
  static void signal(const process::OwnedFd& process, int number) {
    if (process.get() >= 0) (void)::syscall(SYS_pidfd_send_signal, process.get(), number, nullptr, 0);
  }
  std::vector<Tray> trays_;  // the last one started is the newest
};

void control_handler(varoplatform::service::StatusReporter& reporter, uint32_t control) {
  namespace manager = varoplatform::service;
  if (control == manager::kStop || control == manager::kShutdown) {
    stop_flag = true;
    reporter.report(manager::State::stop_pending);
  }
  wake();
}

void service_main(varoplatform::service::StatusReporter& reporter, std::span<const std::string> args) {
  namespace manager = varoplatform::service;
  process::OwnedFd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (event.get() < 0) {
    VARO_ERROR(kTarget, "service: {}", process::system_text(errno));
    reporter.report(manager::State::stopped);
    return;
  }
  wake_fd = event.get();
  reporter.report(manager::State::running);
  auto program = process::linux_launcher()->program_path();
  if (!program) {
    VARO_ERROR(kTarget, "service: no program path");
    reporter.report(manager::State::stopped);
    return;
  }
  auto host_args = host_arguments(args, process::self_id());
  VARO_INFO(kTarget, "service: started; the host is {}", varoplatform::service::command_line(*program, host_args));
  // Programs signed with this PC's update key, dropped by any user, are taken from here on.
  varopane::update::start_service_updater(console_stop);
  bool tray = std::find(args.begin(), args.end(), "--no-tray") == args.end();
  {
    LinuxMachine machine(*program, std::move(host_args), event.get());
    ServiceLoop loop(machine, varo::real_clock(), tray);
    while (!stop_flag) {
      loop.pass();
      if (stop_flag) break;
      machine.wait(ServiceLoop::kWakeInterval, loop.host_running());
    }
    loop.stop(end_tray_flag);
  }
  wake_fd = -1;
  reporter.report(manager::State::stopped);
}

}  // namespace

std::vector<std::string> host_arguments(std::span<const std::string> service_args, int service_pid) {
  std::vector<std::string> out{"run", "--background", "--service-pid", std::to_string(service_pid)};
  for (const auto& a : service_args)
    if (a != "--background") out.push_back(a);
  return out;
}

void console_stop() {
  end_tray_flag = true;
  stop_flag = true;
  wake();
}

varo::Status service_command(std::span<const std::string> args) {
  return varoplatform::service::run_dispatcher([&](varoplatform::service::StatusReporter& r) { service_main(r, args); },
                                           control_handler);
}

}  // namespace varopane::host_service
