// Starting a program as another user: the ids are taken on a thread of its own with the raw
// system calls, which (unlike the C library's wrappers) change only the calling thread, and
// posix_spawn from that thread gives the child those ids.
#include "platform/user_process.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "spawn.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

extern char** environ;

namespace varoplatform::process {

namespace {

struct User {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name, home, shell;
  std::vector<gid_t> groups;
};

varo::Result<User> find_user(uint32_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc = ::getpwuid_r(uid_t(uid), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0) return varo::fail(varo::Error(system_text(rc)).context("no environment for that user"));
  if (!found) return varo::fail(varo::Error("no user with id " + std::to_string(uid)).context("no environment for that user"));
  User user{found->pw_uid, found->pw_gid, found->pw_name, found->pw_dir, found->pw_shell, {}};
  int count = 32;
  for (;;) {
    user.groups.resize(size_t(count));
    int n = count;
    if (::getgrouplist(user.name.c_str(), user.gid, user.groups.data(), &n) >= 0) {
      user.groups.resize(size_t(n));
      break;
    }
    if (n <= count) n = count * 2;  // the count was not given back: grow all the same
    count = n;
  }
  return user;
}

// The user's own environment, and this program's settings.
std::vector<std::string> environment_of(const User& user, const RunAs& run_as) {
  std::vector<std::string> env = {
      "HOME=" + user.home,
      "USER=" + user.name,
      "LOGNAME=" + user.name,
      "SHELL=" + (user.shell.empty() ? std::string("/bin/sh") : user.shell),
      "PATH=/usr/local/bin:/usr/bin:/bin",
  };
  if (!run_as.display.empty()) env.push_back("DISPLAY=" + run_as.display);
  if (!run_as.xauthority.empty()) env.push_back("XAUTHORITY=" + run_as.xauthority);
  std::string runtime = run_as.runtime_dir.empty() ? "/run/user/" + std::to_string(user.uid) : run_as.runtime_dir;
  if (::access(runtime.c_str(), F_OK) == 0) env.push_back("XDG_RUNTIME_DIR=" + runtime);
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "VAROPANE_", 9) == 0) env.emplace_back(*e);
  return env;
}

// On the calling thread only: the user's groups and ids, then the start. 0, or an error
// number with the step that failed.
struct Started {
  pid_t pid = -1;
  int error = 0;
  bool ids_failed = false;
};
Started start_with_ids(const User& user, bool change_ids, const Words& program, const Words& env) {
  Started out;
  if (change_ids) {
    if (::syscall(SYS_setgroups, user.groups.size(), user.groups.data()) != 0 ||
        ::syscall(SYS_setresgid, user.gid, user.gid, user.gid) != 0 ||
        ::syscall(SYS_setresuid, user.uid, user.uid, user.uid) != 0) {
      out.error = errno;
      out.ids_failed = true;
      return out;
    }
  }
  SpawnSetup setup;
  setup.err = StreamTo::shared();
  setup.new_session = true;
  setup.default_signals = true;
  out.error = spawn_with(setup, program, env.pointers(), out.pid);
  return out;
}

}  // namespace

varo::Result<OwnedFd> spawn_as_user(const std::filesystem::path& program, const std::vector<std::string>& args,
                                    const RunAs& run_as) {
  auto user = find_user(run_as.uid);
  if (!user) return std::move(user).error();
  Words env(environment_of(*user, run_as));
  Words words(program, args);
  bool change_ids = user->uid != ::geteuid() || user->gid != ::getegid();
  Started started;
  // The thread ends with the user's ids; this one keeps its own.
  std::thread starter([&] { started = start_with_ids(*user, change_ids, words, env); });
  starter.join();
  if (started.ids_failed)
    return varo::fail(varo::Error(system_text(started.error)).context("could not take on that user's ids"));
  if (started.error != 0)
    return varo::fail(varo::Error(system_text(started.error)).context("could not start " + program.string()));
  auto pidfd = open_for_waiting(started.pid);
  if (!pidfd) {
    // Without a handle it could not be watched: it is not left running unseen.
    ::kill(started.pid, SIGKILL);
    ::waitpid(started.pid, nullptr, 0);
    return std::move(pidfd).error().context("could not start " + program.string());
  }
  return pidfd;
}

varo::Status run_as_user(const RunAs& run_as, const std::function<varo::Status()>& step) {
  auto user = find_user(run_as.uid);
  if (!user) return std::move(user).error();
  int result[2];
  if (::pipe2(result, O_CLOEXEC) != 0) return varo::system_error("could not run a step as that user", errno);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(result[0]);
    ::close(result[1]);
    return varo::system_error("could not run a step as that user", e);
  }
  if (pid == 0) {
    ::close(result[0]);
    // One byte for the outcome, then the error's text.
    std::string answer;
    if (::setgroups(user->groups.size(), user->groups.data()) != 0 || ::setresgid(user->gid, user->gid, user->gid) != 0 ||
        ::setresuid(user->uid, user->uid, user->uid) != 0) {
      answer = "i" + system_text(errno);
    } else {
      ::setenv("HOME", user->home.c_str(), 1);
      ::setenv("USER", user->name.c_str(), 1);
      ::setenv("LOGNAME", user->name.c_str(), 1);
      ::unsetenv("XDG_CONFIG_HOME");
      std::string runtime = run_as.runtime_dir.empty() ? "/run/user/" + std::to_string(user->uid) : run_as.runtime_dir;
      if (::access(runtime.c_str(), F_OK) == 0) ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      else ::unsetenv("XDG_RUNTIME_DIR");
      auto done = step();
      answer = done ? std::string("0") : "1" + done.error().text();
    }
    std::fflush(nullptr);
    for (size_t at = 0; at < answer.size();) {
      ssize_t n = ::write(result[1], answer.data() + at, answer.size() - at);
      if (n <= 0 && errno != EINTR) break;
      if (n > 0) at += size_t(n);
    }
    ::_exit(0);
  }
  ::close(result[1]);
  std::string answer;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(result[0], buffer, sizeof buffer);
    if (n > 0) answer.append(buffer, size_t(n));
    else if (n == 0 || errno != EINTR) break;
  }
  ::close(result[0]);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (answer.empty()) return varo::fail("the step as that user did not finish");
  if (answer[0] == 'i') return varo::fail(varo::Error(answer.substr(1)).context("could not take on that user's ids"));
  if (answer[0] == '1') return varo::fail(answer.substr(1));
  return varo::ok();
}

bool has_ended(const OwnedFd& process) {
  if (process.get() < 0) return true;
  pollfd p{process.get(), POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  if (n == 0) return false;
  // Ended (or not to be asked): reap it when it is this process's child.
  siginfo_t info{};
  (void)::waitid(idtype_t(P_PIDFD), id_t(process.get()), &info, WEXITED | WNOHANG);
  return true;
}

}  // namespace varoplatform::process
