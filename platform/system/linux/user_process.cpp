// Starting a program as another user: the ids are taken on a thread of its own with the raw
// system calls, which (unlike the C library's wrappers) change only the calling thread, and
// posix_spawn from that thread gives the child those ids. From inside the host service's unit
// the program is a unit of its own instead, as systemd-run starts one: a child there would
// share the service's protections (a read-only home and file system, a private /tmp).
#include "platform/system/user_process.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/system/session.h"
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
Started start_with_ids(const User& user, bool change_ids, const Words& program, const Words& env,
                       const SpawnSetup& setup) {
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
  out.error = spawn_with(setup, program, env.pointers(), out.pid);
  return out;
}

// Starts the program as the user with that setup, on a thread that takes the user's ids.
varo::Result<pid_t> start_as(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const User& user, const RunAs& run_as, const SpawnSetup& setup) {
  Words env(environment_of(user, run_as));
  Words words(program, args);
  bool change_ids = user.uid != ::geteuid() || user.gid != ::getegid();
  Started started;
  // The thread ends with the user's ids; this one keeps its own.
  std::thread starter([&] { started = start_with_ids(user, change_ids, words, env, setup); });
  starter.join();
  if (started.ids_failed)
    return varo::fail(varo::Error(system_text(started.error)).context("could not take on that user's ids"));
  if (started.error != 0)
    return varo::fail(varo::Error(system_text(started.error)).context("could not start " + program.string()));
  return started.pid;
}

// systemd's manager on its private socket (root), else on the system bus.
struct ManagerBus {
  sd_bus* bus = nullptr;
  ManagerBus() {
    if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, "unix:path=/run/systemd/private") >= 0 &&
        sd_bus_start(bus) >= 0)
      return;
    bus = sd_bus_flush_close_unref(bus);
    if (sd_bus_open_system(&bus) < 0) bus = nullptr;
  }
  ~ManagerBus() {
    if (bus) sd_bus_flush_close_unref(bus);
  }
  ManagerBus(const ManagerBus&) = delete;
  ManagerBus& operator=(const ManagerBus&) = delete;
};

struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
  std::string text(int r) const { return e.message && *e.message ? e.message : system_text(-r); }
};

constexpr const char* kDest = "org.freedesktop.systemd1";

// The words of a unit's name: letters and digits only.
std::string unit_word(const std::string& text) {
  std::string out;
  for (char c : text)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
  return out.empty() ? "program" : out.substr(0, 32);
}

// StartTransientUnit of a service that runs the program as the user, with that environment:
// the job's path, or systemd's refusal.
varo::Result<std::string> ask_for_unit(sd_bus* bus, const std::string& name, const Words& words,
                                       const std::filesystem::path& program, const User& user,
                                       const std::vector<std::string>& env) {
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  BusError err;
  int r = sd_bus_message_new_method_call(bus, &call, kDest, "/org/freedesktop/systemd1",
                                         "org.freedesktop.systemd1.Manager", "StartTransientUnit");
  if (r >= 0) r = sd_bus_message_append(call, "ss", name.c_str(), "fail");
  if (r >= 0) r = sd_bus_message_open_container(call, 'a', "(sv)");
  const std::string description = "Varo Pane (" + program.filename().string() + ") for " + user.name;
  // (systemd's own collection: gone from its list once it ends, unless it failed, when
  // `systemctl status` still says why.)
  if (r >= 0) r = sd_bus_message_append(call, "(sv)", "Description", "s", description.c_str());
  if (r >= 0) r = sd_bus_message_append(call, "(sv)", "Type", "s", "exec");
  if (r >= 0) r = sd_bus_message_append(call, "(sv)", "User", "s", user.name.c_str());
  // The user's home, or / for one without a home (nobody's is /nonexistent).
  if (r >= 0) r = sd_bus_message_append(call, "(sv)", "WorkingDirectory", "s", "-~");
  if (r >= 0) r = sd_bus_message_append(call, "(sv)", "StandardOutput", "s", "null");
  if (r >= 0) r = sd_bus_message_append(call, "(sv)", "StandardError", "s", "journal");
  if (r >= 0) r = sd_bus_message_open_container(call, 'r', "sv");
  if (r >= 0) r = sd_bus_message_append(call, "s", "Environment");
  if (r >= 0) r = sd_bus_message_open_container(call, 'v', "as");
  if (r >= 0) r = sd_bus_message_open_container(call, 'a', "s");
  for (const auto& v : env)
    if (r >= 0) r = sd_bus_message_append(call, "s", v.c_str());
  if (r >= 0) r = sd_bus_message_close_container(call);
  if (r >= 0) r = sd_bus_message_close_container(call);
  if (r >= 0) r = sd_bus_message_close_container(call);
  if (r >= 0) r = sd_bus_message_open_container(call, 'r', "sv");
  if (r >= 0) r = sd_bus_message_append(call, "s", "ExecStart");
  if (r >= 0) r = sd_bus_message_open_container(call, 'v', "a(sasb)");
  if (r >= 0) r = sd_bus_message_open_container(call, 'a', "(sasb)");
  if (r >= 0) r = sd_bus_message_open_container(call, 'r', "sasb");
  if (r >= 0) r = sd_bus_message_append(call, "s", program.c_str());
  if (r >= 0) r = sd_bus_message_append_strv(call, const_cast<char**>(words.pointers()));
  if (r >= 0) r = sd_bus_message_append(call, "b", 0);
  for (int i = 0; i < 4 && r >= 0; ++i) r = sd_bus_message_close_container(call);
  if (r >= 0) r = sd_bus_message_close_container(call);  // the properties
  if (r >= 0) r = sd_bus_message_append(call, "a(sa(sv))", 0);
  if (r >= 0) r = sd_bus_call(bus, call, 10'000'000, &err.e, &reply);
  std::string job;
  const char* path = nullptr;
  if (r >= 0) r = sd_bus_message_read(reply, "o", &path);
  if (r >= 0 && path) job = path;
  sd_bus_message_unref(call);
  sd_bus_message_unref(reply);
  if (r < 0) return varo::fail(err.text(r));
  return job;
}

// The started unit's main process, once its program runs (Type=exec: its job ends then).
varo::Result<OwnedFd> unit_process(sd_bus* bus, const std::string& name) {
  char* path = nullptr;
  if (sd_bus_path_encode("/org/freedesktop/systemd1/unit", name.c_str(), &path) < 0) return varo::fail("no unit path");
  const std::string unit = path;
  std::free(path);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    BusError err;
    sd_bus_message* job = nullptr;
    int r = sd_bus_get_property(bus, kDest, unit.c_str(), "org.freedesktop.systemd1.Unit", "Job", &err.e, &job, "(uo)");
    uint32_t job_id = 0;
    const char* job_path = nullptr;
    if (r >= 0) r = sd_bus_message_read(job, "(uo)", &job_id, &job_path);
    sd_bus_message_unref(job);
    char* active = nullptr;
    uint32_t pid = 0;
    if (r >= 0) r = sd_bus_get_property_string(bus, kDest, unit.c_str(), "org.freedesktop.systemd1.Unit", "ActiveState",
                                               &err.e, &active);
    if (r >= 0) r = sd_bus_get_property_trivial(bus, kDest, unit.c_str(), "org.freedesktop.systemd1.Service",
                                                "MainPID", &err.e, 'u', &pid);
    const std::string state = active ? active : "";
    std::free(active);
    if (r < 0) return varo::fail(err.text(r));
    // A process that is gone by now gives no descriptor, which counts as ended.
    if (state == "active" && pid != 0) return OwnedFd(int(::syscall(SYS_pidfd_open, pid_t(pid), 0)));
    if (state == "failed") return varo::fail("systemd could not run it (`journalctl -u " + name + "` says why)");
    if (job_id == 0 && state != "activating") return varo::fail("it ended as soon as it started");
    if (std::chrono::steady_clock::now() > limit) return varo::fail("systemd did not start it within 10 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

varo::Result<OwnedFd> start_as_unit(const std::filesystem::path& program, const std::vector<std::string>& args,
                                    const User& user, const std::vector<std::string>& env) {
  static std::atomic<unsigned> counter{0};
  const std::string name = "varopane-" + unit_word(args.empty() ? program.filename().string() : args.front()) + "-" +
                           std::to_string(user.uid) + "-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter++) + ".service";
  ManagerBus manager;
  if (!manager.bus) return varo::fail(varo::Error("systemd does not answer").context("could not start " + program.string()));
  Words words(program, args);
  auto job = ask_for_unit(manager.bus, name, words, program, user, env);
  if (!job) return std::move(job).error().context("could not start " + program.string());
  auto process = unit_process(manager.bus, name);
  if (!process) return std::move(process).error().context("could not start " + program.string());
  return process;
}

}  // namespace

varo::Result<OwnedFd> spawn_as_user(const std::filesystem::path& program, const std::vector<std::string>& args,
                                    const RunAs& run_as) {
  auto user = find_user(run_as.uid);
  if (!user) return std::move(user).error();
  if (::geteuid() == 0 && sessions::in_host_service()) return start_as_unit(program, args, *user, environment_of(*user, run_as));
  SpawnSetup setup;
  setup.err = StreamTo::shared();
  setup.new_session = true;
  setup.default_signals = true;
  auto pid = start_as(program, args, *user, run_as, setup);
  if (!pid) return std::move(pid).error();
  auto pidfd = open_for_waiting(*pid);
  if (!pidfd) {
    // Without a handle it could not be watched: it is not left running unseen.
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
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

varo::Result<int> run_as_user(const std::filesystem::path& program, const std::vector<std::string>& args,
                              const RunAs& run_as) {
  auto user = find_user(run_as.uid);
  if (!user) return std::move(user).error();
  SpawnSetup setup;
  setup.out = StreamTo::shared();
  setup.err = StreamTo::shared();
  setup.default_signals = true;
  auto pid = start_as(program, args, *user, run_as, setup);
  if (!pid) return std::move(pid).error();
  auto ended = wait_for_end(*pid);
  if (!ended) return varo::fail(varo::Error(system_text(errno)).context("could not wait for " + program.string()));
  return ended->exit_code;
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
