// A real systemd in the test's own namespaces (see systemd.h).
#include "testkit/systemd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

// GCC says it builds with AddressSanitizer by a macro, clang by a feature test.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARO_CLANG_ASAN 1
#endif
#endif
#ifndef VARO_CLANG_ASAN
// Defined in either case, so the check further down can combine it with GCC's own macro in one
// plain #if.
#define VARO_CLANG_ASAN 0
#endif

namespace varo::testkit {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Replaces whatever the file held. The stream is a temporary that closes at the end of its
// statement, so the text is on disk before the mode is set. The explicit chmod makes the mode
// independent of the umask.
void write(const fs::path& file, const std::string& text, bool program = false) {
  std::ofstream(file) << text;
  ::chmod(file.c_str(), program ? 0755 : 0644);
}

// Where this process sits in the cgroup2 hierarchy: the mount point joined with its own path.
std::optional<fs::path> own_cgroup2() {
  std::ifstream mounts("/proc/self/mountinfo");
  // Stays empty when no cgroup2 line is found, which is told apart from a mount point further
  // down.
  std::optional<fs::path> mount;
  for (std::string line; std::getline(mounts, line);) {
    // The file system type follows " - ", since the number of optional fields before it varies. In
    // "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw" the comparison starts three characters
    // after the dash's leading space, and the fifth word is the mount point.
    auto dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream words(line);
    std::string id, parent, dev, root, point;
    words >> id >> parent >> dev >> root >> point;
    mount = point;
    break;
  }
  if (!mount) return std::nullopt;
  std::ifstream groups("/proc/self/cgroup");
  // The cgroup2 entry is the one starting "0::". From "0::/user.slice/a" the part after three
  // characters is "/user.slice/a"; its leading slash must go, because joining a path with an
  // absolute one would drop the mount point.
  for (std::string line; std::getline(groups, line);)
    if (line.starts_with("0::")) return *mount / fs::path(line.substr(3)).relative_path();
  return std::nullopt;
}

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

constexpr const char* kSystemd = "/lib/systemd/systemd";
// Where the test's folder is seen inside too: a short path (a socket's must fit in 108 bytes),
// not below /tmp, which a unit may have a private one of, nor /run, which tests hide.
constexpr const char* kInside = "/srv/varo-test";

// Collects output through the pipe and errors through err_file, which is read and then removed.
// The redirection is appended to the text, so the command should be a single one: in "a; b" just
// the errors of b would reach the file.
Ran run_shell(const std::string& command, const fs::path& err_file) {
  Ran r;
  FILE* p = ::popen((command + " 2>" + shell_word(err_file.string())).c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  // A shell ended by a signal has no exit code and is reported as -1.
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.err = read_file(err_file);
  ::unlink(err_file.c_str());
  return r;
}

// Command output ends in a newline, so "running\n" has to become "running" before it can be
// compared.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Numbers both the cgroups and the error files. Together with the process id it keeps the cgroup
// names of parallel test processes apart, and being atomic it gives two threads different error
// files.
std::atomic<int> counter{0};

}  // namespace

// Single quotes keep the shell from expanding anything inside. A quote in the text closes the
// word, adds an escaped quote and opens the word again: it's becomes 'it'\''s'.
std::string shell_word(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Gives the first reason why such a systemd cannot run here, or nothing when it can. Simple file
// checks come before the tries that start a process or make a cgroup.
std::optional<std::string> NamespacedSystemd::unavailable(const Options& options) {
  if (::geteuid() != 0) return "a systemd of the test's own runs as root";
  if (!executable(kSystemd)) return std::string("no systemd at ") + kSystemd;
  if (!fs::is_directory("/srv")) return "no /srv, where the test's folder is seen inside";
  for (const char* tool : {"/usr/bin/unshare", "/usr/bin/nsenter", "/usr/bin/systemctl"})
    if (!executable(tool)) return std::string("no ") + tool;
  // logind asks for the bus as well, because the constructor turns the system bus on for it.
  if ((options.system_bus || options.logind) && !executable("/usr/bin/dbus-daemon")) return "no /usr/bin/dbus-daemon for a system bus";
  if (options.logind && !executable("/lib/systemd/systemd-logind")) return "no /lib/systemd/systemd-logind";
  if (options.journal && !executable("/lib/systemd/systemd-journald")) return "no /lib/systemd/systemd-journald";
  if (options.users) {
    for (const char* tool : {"/usr/sbin/useradd", "/usr/sbin/groupadd", "/usr/bin/python3"})
      if (!executable(tool)) return std::string("no ") + tool;
    if (::access("/lib/x86_64-linux-gnu/security/pam_systemd.so", R_OK) != 0 &&
        ::access("/usr/lib/x86_64-linux-gnu/security/pam_systemd.so", R_OK) != 0)
      return "no pam_systemd (libpam-systemd)";
  }
  // Namespaces of its own: a container without the rights for them cannot have one.
  static const Ran namespaces = [] {
    // Tried once per process and the result kept, whatever options later calls bring. The flags
    // are those the constructor gives to unshare, except for --net.
    TempDir scratch;
    return run_shell("LIBMOUNT_UTAB=" + shell_word((scratch.path() / "utab").string()) +
                         " unshare --pid --fork --mount --mount-proc --cgroup --uts --ipc --propagation private true",
                     scratch.path() / "err");
  }();
  if (namespaces.code != 0) return "cannot make namespaces here: " + namespaces.err;
  auto cg = own_cgroup2();
  if (!cg) return "no cgroup2 hierarchy on this machine";
  // Making a cgroup is the direct test that this process may do so, which start.sh will need. The
  // process id keeps parallel test programs from colliding on the name, and the probe is removed
  // at once.
  const fs::path probe = *cg / ("varo-probe-" + std::to_string(::getpid()));
  if (::mkdir(probe.c_str(), 0755) != 0) return "cannot make a cgroup below " + cg->string() + ": " + std::strerror(errno);
  ::rmdir(probe.c_str());
  return std::nullopt;
}

// Writes the units and two scripts, forks the launcher, then waits for each stage before starting
// the next. The expected failures leave their reason in failure_ and return instead of throwing,
// so the object exists and its destructor clears up whatever had been started.
NamespacedSystemd::NamespacedSystemd(Options options) : options_(options) {
  const fs::path s = dir_.path();
  ::chmod(s.c_str(), 0755);  // services of other users go below it too
  // "units" is mounted over /etc/systemd/system and is the sole unit path; "empty" serves as the
  // generator path, so none of the machine's generators add units.
  fs::create_directories(s / "units");
  fs::create_directories(s / "empty");
  // Units with default dependencies refer to these targets, and systemd looks for units in this
  // folder alone, so they must exist here. They take no default dependencies themselves.
  for (const char* target : {"sysinit", "basic", "shutdown"})
    write(s / "units" / (std::string(target) + ".target"), "[Unit]\nDefaultDependencies=no\n");
  write(s / "units" / "multi-user.target", "[Unit]\nDescription=Multi-User System\n");
  // The link is relative, so it still resolves when the folder is seen under another path.
  fs::create_symlink("multi-user.target", s / "units" / "default.target");
  if (options_.logind) {
    // Set before the system_bus checks below, which then write the bus units and start them.
    options_.system_bus = true;
    write(s / "units" / "systemd-logind.service",
          "[Unit]\nDefaultDependencies=no\nRequires=dbus.socket\nAfter=dbus.socket dbus.service\n[Service]\n"
          "Type=notify\nBusName=org.freedesktop.login1\nExecStart=/lib/systemd/systemd-logind\n");
    // What logind starts for a user who signs in: their runtime folder (their own service
    // manager is left out, and logind goes on without it).
    write(s / "units" / "user-runtime-dir@.service",
          "[Unit]\nDescription=User Runtime Directory /run/user/%i\nStopWhenUnneeded=yes\n[Service]\n"
          "ExecStart=/lib/systemd/systemd-user-runtime-dir start %i\nExecStop=/lib/systemd/systemd-user-runtime-dir stop %i\n"
          "Type=oneshot\nRemainAfterExit=yes\nSlice=user-%i.slice\n");
  }
#if defined(__SANITIZE_ADDRESS__) || VARO_CLANG_ASAN
  // A sanitized program looks for leaks at its end through ptrace, which the host service's
  // system-call filter leaves out: let it, in this systemd only.
  fs::create_directories(s / "units" / "varopane-host.service.d");
  // The folder's name ties this drop-in to varopane-host.service. systemd merges repeated
  // SystemCallFilter= lines, so the unit's own list stays in force.
  write(s / "units" / "varopane-host.service.d" / "sanitizer.conf", "[Service]\nSystemCallFilter=ptrace\n");
#endif
  if (options_.journal) {
    // systemd holds these sockets and hands them to journald through Sockets= in the service.
    write(s / "units" / "systemd-journald.socket",
          "[Unit]\nDefaultDependencies=no\n[Socket]\nListenDatagram=/run/systemd/journal/socket\n"
          "ListenStream=/run/systemd/journal/stdout\nPassCredentials=yes\nPassSecurity=yes\nReceiveBuffer=8M\n"
          "Service=systemd-journald.service\nSocketMode=0666\n");
    // The default output of services is the journal when this option is on, so journald's own
    // output is sent to null to keep it from feeding itself.
    write(s / "units" / "systemd-journald.service",
          "[Unit]\nDefaultDependencies=no\nRequires=systemd-journald.socket\nAfter=systemd-journald.socket\n"
          "[Service]\nType=notify\nSockets=systemd-journald.socket\nExecStart=/lib/systemd/systemd-journald\n"
          "RuntimeDirectory=systemd/journal\nRuntimeDirectoryPreserve=yes\nStandardOutput=null\n"
          "FileDescriptorStoreMax=4224\nRestart=always\nRestartSec=0\n");
  }
  if (options_.system_bus) {
    // Debian's own pair, minus what this machine lacks: systemd joins a bus it sees come up.
    write(s / "units" / "dbus.socket",
          "[Unit]\nDefaultDependencies=no\n[Socket]\nListenStream=/run/dbus/system_bus_socket\n");
    // The address "systemd:" makes the daemon take its listening socket from dbus.socket, hence
    // the Requires=. With Type=notify, starting the unit returns only when the bus says it is
    // ready.
    write(s / "units" / "dbus.service",
          "[Unit]\nDefaultDependencies=no\nRequires=dbus.socket\n[Service]\nType=notify\nNotifyAccess=main\n"
          "ExecStart=/usr/bin/dbus-daemon --system --address=systemd: --nofork --nopidfile --systemd-activation\n");
  }
  auto cg = own_cgroup2();
  if (!cg) {
    failure_ = "no cgroup2 hierarchy";
    return;
  }
  // Just a name so far; start.sh makes the folder. For process 4321 and counter 0 it ends in
  // varo-systemd-4321-0. The destructor checks that it exists before removing it.
  cgroup_ = *cg / ("varo-systemd-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  const std::string q = shell_word(s.string());
  // /etc over the machine's, its changes in a folder of the test's own (on a tmpfs, as an
  // overlay's upper folder must be), and empty folders where a PC keeps its users and programs.
  std::string users;
  // The overlay's upper and work folders share one tmpfs, as overlayfs wants them on the same file
  // system. These lines must run before the units folder is mounted below /etc, or the new /etc
  // would hide it.
  if (options_.users)
    users =
        "mkdir -p \"$S/layer\" && mount -t tmpfs -o mode=755 tmpfs \"$S/layer\"\n"
        "mkdir -p \"$S/layer/etc\" \"$S/layer/work\"\n"
        "mount -t overlay overlay -o lowerdir=/etc,upperdir=\"$S/layer/etc\",workdir=\"$S/layer/work\" /etc\n"
        "for d in /home /opt /usr/local/share /var/mail; do if [ -d $d ]; then mount -t tmpfs -o mode=755 tmpfs $d; fi; done\n";
  // A tmpfs over the persistent journal folder keeps journald from writing into the machine's own
  // logs.
  if (options_.journal) users += "if [ -d /var/log/journal ]; then mount -t tmpfs -o mode=755 tmpfs /var/log/journal; fi\n";
  // "inherit" sends errors where a service's standard output goes. Without a journal both are
  // dropped unless a unit says otherwise.
  const std::string outputs = options_.journal ? "--default-standard-output=journal --default-standard-error=inherit"
                                               : "--default-standard-output=null --default-standard-error=null";
  // Runs as PID 1 of the new namespaces and ends in exec, so systemd takes over that PID. With set
  // -e a failed mount stops it, and the message lands in unshare.log. The test's folder is bound
  // onto itself so that it is a mount of its own and stays writable when / is remounted read-only;
  // /proc/sys gets the same treatment to be made read-only alone. env -i keeps the test's
  // variables away from systemd.
  write(s / "init.sh",
        "#!/bin/sh\n"
        "set -e; S=\"$1\"\n"
        "mount -t tmpfs -o mode=755,nosuid,nodev tmpfs /run\n"
        "mount -t tmpfs -o mode=755 tmpfs /srv && mkdir " + std::string(kInside) + " && mount --bind \"$S\" " +
            kInside + "\n"
        "mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 /sys/fs/cgroup\n"
        ": > \"$S/console\"; mount --bind \"$S/console\" /dev/console\n"
        "mount --bind \"$S\" \"$S\"\n" + users +
        "mount --bind \"$S/units\" /etc/systemd/system\n"
        "mount --bind /proc/sys /proc/sys; mount -o remount,bind,ro /proc/sys\n"
        "mount -o remount,bind,ro /\n"
        "exec env -i container=other PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \\\n"
        "  SYSTEMD_UNIT_PATH=/etc/systemd/system \\\n"
        "  SYSTEMD_GENERATOR_PATH=\"$S/empty\" SYSTEMD_ENVIRONMENT_GENERATOR_PATH=\"$S/empty\" \\\n"
        "  " + std::string(kSystemd) + " --system --log-target=console --show-status=no \\\n"
        "  " + outputs + "\n",
        true);
  // Private propagation keeps the mounts made inside from showing up on the machine. enter() has
  // to join the same kinds of namespaces, so the two lists must change together.
  std::string flags = "--pid --fork --mount --mount-proc --cgroup --uts --ipc --propagation private";
  if (!options_.share_network) flags += " --net";
  // The shell moves itself into the new cgroup before unshare runs, because a cgroup namespace
  // takes its root from the cgroup its maker is in at that moment. Each exec keeps the process id,
  // so unshare_pid_ stays right from the shell to unshare.
  write(s / "start.sh",
        "#!/bin/sh\n"
        "mkdir -p " + shell_word(cgroup_.string()) + " && echo $$ > " + shell_word((cgroup_ / "cgroup.procs").string()) + "\n"
        "export LIBMOUNT_UTAB=" + shell_word((s / "utab").string()) + "\n"
        "exec unshare " + flags + " " + shell_word((s / "init.sh").string()) + " " + q +
            " </dev/null >" + shell_word((s / "unshare.log").string()) + " 2>&1\n",
        true);
  const auto began = std::chrono::steady_clock::now();
  unshare_pid_ = ::fork();
  // setsid detaches the launcher from the test's terminal and session. If exec fails, _exit leaves
  // without running the exit handlers copied from the test program.
  if (unshare_pid_ == 0) {
    ::setsid();
    ::execl("/bin/sh", "sh", (s / "start.sh").c_str(), nullptr);
    ::_exit(127);
  }
  // The id is then -1, and the destructor skips both killing and waiting.
  if (unshare_pid_ < 0) {
    failure_ = std::string("fork: ") + std::strerror(errno);
    return;
  }
  // The kernel lists a thread's child processes here, numbered as this process sees them. The
  // number is therefore usable from outside, though the same process is 1 within.
  const std::string children = "/proc/" + std::to_string(unshare_pid_) + "/task/" + std::to_string(unshare_pid_) + "/children";
  // Once the launcher is unshare (its shell starts other children first), its one child.
  const std::string comm = "/proc/" + std::to_string(unshare_pid_) + "/comm";
  // The name is checked first, since while the shell still runs a child could be its mkdir. The
  // kernel ends the name with a newline, hence "unshare\n".
  if (!wait_until([&] {
        if (read_file(comm) != "unshare\n") return false;
        std::ifstream in(children);
        return bool(in >> init_pid_);
      }, 20s)) {
    failure_ = "unshare started no PID 1: " + read_file(s / "unshare.log");
    return;
  }
  // Going through /proc/<pid>/root shows the files as PID 1 sees them, with its own /run rather
  // than the machine's. systemctl talks to systemd over this socket, so no command below would
  // work earlier.
  if (!wait_until([&] { return fs::exists("/proc/" + std::to_string(init_pid_) + "/root/run/systemd/private"); }, 20s)) {
    failure_ = "systemd made no private socket: " + read_file(s / "unshare.log");
    return;
  }
  if (options_.journal) {
    // First, so that everything started later has its output there.
    if (auto r = run("systemctl start systemd-journald.socket systemd-journald.service"); r.code != 0) {
      failure_ = "no journal: " + r.err;
      return;
    }
  }
  // The bus comes up before logind, whose unit requires its socket.
  if (options_.system_bus) {
    if (auto r = run("systemctl start dbus.socket dbus.service"); r.code != 0) {
      failure_ = "no system bus: " + r.err;
      return;
    }
  }
  // --wait blocks until the boot has finished. The printed word decides, so "degraded", which
  // means a unit failed, counts as a failure too.
  auto state = run("systemctl is-system-running --wait");
  if (trimmed(state.out) != "running") {
    failure_ = "systemd is " + state.out + state.err;
    return;
  }
  // Started by hand because no target here pulls it in.
  if (options_.logind) {
    if (auto r = run("systemctl start systemd-logind.service"); r.code != 0) {
      failure_ = "no logind: " + r.err;
      return;
    }
  }
  if (options_.system_bus) {
    // systemd takes its name on the bus once it has seen the bus come up.
    if (!wait_until([&] { return run("busctl --system status org.freedesktop.systemd1 >/dev/null").code == 0; }, 20s)) {
      failure_ = "systemd did not join the system bus";
      return;
    }
  }
  std::fprintf(stderr, "[ systemd  ] up in %.2f s\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  // Set last, so it is true only when each requested service came up.
  started_ = true;
}

// Ends PID 1, reaps the launcher, then removes the cgroups. The order matters: a cgroup cannot be
// removed while it holds processes.
NamespacedSystemd::~NamespacedSystemd() {
  if (init_pid_ > 0) ::kill(init_pid_, SIGRTMIN + 13);  // an immediate halt: no units needed
  if (unshare_pid_ > 0) {
    int status = 0;
    // unshare waits for the child it forked, so once it is reaped PID 1 has ended as well.
    bool ended = wait_until([&] { return ::waitpid(unshare_pid_, &status, WNOHANG) == unshare_pid_; }, 10s);
    if (!ended) {
      // When PID 1 of a namespace dies, the kernel kills the rest of the processes in it, so this
      // clears whatever hung.
      if (init_pid_ > 0) ::kill(init_pid_, SIGKILL);
      ::waitpid(unshare_pid_, &status, 0);
    }
  }
  if (!cgroup_.empty() && fs::exists(cgroup_)) {
    // The deepest first; a cgroup is gone once its last process is.
    std::vector<fs::path> groups;
    // Groups may vanish during the walk. With an error code that ends the loop, where an exception
    // leaving a destructor would end the program.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(cgroup_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory(ec)) groups.push_back(it->path());
    groups.push_back(cgroup_);
    // A child's path is longer than its parent's, so length order is enough: "/a/b/c" with 6
    // characters comes before "/a/b" with 4. The order among siblings does not matter.
    std::sort(groups.begin(), groups.end(), [](const fs::path& a, const fs::path& b) { return a.string().size() > b.string().size(); });
    // rmdir fails while the last processes are still going, so it is retried for up to 5 seconds
    // per group. A group already gone counts as done. The control files need no deleting, as the
    // kernel drops them with the folder.
    for (const auto& g : groups) wait_until([&] { return ::rmdir(g.c_str()) == 0 || errno == ENOENT; }, 5s);
  }
}

// A prefix for a shell command, such as "timeout 300 nsenter -t 4321 -p -m -u -i -C -n". The
// network namespace is joined only if one was made, and the timeout bounds a command that hangs.
std::string NamespacedSystemd::enter() const {
  std::string flags = " -p -m -u -i -C";
  if (!options_.share_network) flags += " -n";
  return "timeout 300 nsenter -t " + std::to_string(init_pid_) + flags;
}

// The command is quoted as one word for the outer shell and read by a second shell inside, so
// pipes, lists and redirections in it act within the namespaces.
Ran NamespacedSystemd::run(const std::string& command, std::optional<uint32_t> uid) const {
  std::string as;
  // setpriv comes after nsenter because joining the namespaces takes root's rights. The uid is
  // used as the group id too, and the extra groups are dropped.
  if (uid) as = "setpriv --reuid=" + std::to_string(*uid) + " --regid=" + std::to_string(*uid) + " --clear-groups ";
  // The outer shell opens this file, so it is a path on the machine's side. A fresh number per
  // call keeps parallel commands apart.
  const fs::path err = dir_.path() / ("err-" + std::to_string(counter++));
  return run_shell(enter() + " " + as + "/bin/sh -c " + shell_word(command), err);
}

// Unit and property are put into the command unquoted, so they must be plain words. A failed query
// is not reported as such; the result is just what was printed.
std::string NamespacedSystemd::property(const std::string& unit, const std::string& name) const {
  return trimmed(run("systemctl show -p " + name + " --value " + unit).out);
}

// Each entry is a NAME=value pair. systemd gives them to the services it starts from then on, not
// to those already running.
bool NamespacedSystemd::set_environment(const std::vector<std::string>& vars) const {
  std::string command = "systemctl set-environment";
  for (const auto& v : vars) command += " " + shell_word(v);
  return run(command).code == 0;
}

// Tells a test which side it is on: run_current_test_inside sets the variable for the copy it
// starts. A value other than "1" counts as outside.
bool inside_systemd() {
  const char* v = std::getenv("VARO_INSIDE_SYSTEMD");
  return v && std::string(v) == "1";
}

// Starts this same test program again inside, limited to the current test, and brings back its
// kept files and shown lines. The caller judges the result from the returned code and output.
Ran run_current_test_inside(const NamespacedSystemd& systemd, const std::vector<std::string>& env) {
  // gtest has a current test only while one runs, so this must be called from a test's body or
  // fixture.
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  // Seen inside as kInside with "/tmp" added. Mode 01777 lets services of other users make files
  // there too, as in the usual /tmp.
  const fs::path tmp = systemd.dir() / "tmp";
  fs::create_directories(tmp);
  ::chmod(tmp.c_str(), 01777);
  // Paths handed to the copy start with kInside, since that is where it sees this folder. The
  // caller's variables come after these, and env lets a later assignment win.
  std::string command = "env VARO_INSIDE_SYSTEMD=1 TMPDIR=" + shell_word(std::string(kInside) + "/tmp") +
                        " VARO_TEST_SHOWN=" + shell_word(std::string(kInside) + "/shown");
  for (const auto& v : env) command += " " + shell_word(v);
  // The link is resolved here, because /proc/self inside would name another process. The filter is
  // the full "Suite.name", so one test runs.
  command += " " + shell_word(fs::read_symlink("/proc/self/exe").string()) + " --gtest_filter=" + shell_word(name);
  Ran ran = systemd.run(command);
  // If the test kept nothing the folder is missing; the error code then gives an empty loop
  // instead of an exception.
  std::error_code ec;
  for (const auto& kept : fs::directory_iterator(systemd.dir() / "kept", ec)) {
    fs::copy_file(kept.path(), fs::current_path() / kept.path().filename(), fs::copy_options::overwrite_existing, ec);
    show("kept " + (fs::current_path() / kept.path().filename()).string());
  }
  // The copy's standard output is captured in ran, so the lines meant for people travel through
  // this file and are printed here.
  if (auto shown = read_file(systemd.dir() / "shown"); !shown.empty()) std::fwrite(shown.data(), 1, shown.size(), stdout);
  return ran;
}

// Where a test should put a file that outlives it. Inside, the root is read-only, so the file goes
// below the shared folder, from where run_current_test_inside copies it to the current folder
// outside.
fs::path keep_path(const std::string& name) {
  if (!inside_systemd()) return fs::current_path() / name;
  const fs::path kept = fs::path(kInside) / "kept";
  fs::create_directories(kept);
  return kept / name;
}

void show(const std::string& line) {
  const char* file = std::getenv("VARO_TEST_SHOWN");
  if (file && *file && inside_systemd()) {
    // Opened and closed for each line, so that lines already shown are in the file even if the
    // test crashes later.
    std::ofstream(file, std::ios::app) << line << "\n";
    return;
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

namespace {

// The leader of a login session: opens it through PAM with ctypes over libpam, starts the
// program as the user inside it, writes {"id", "pid"} to the answer file, and closes the
// session when told to end (SIGTERM) or when the program ends.
constexpr const char* kLeader = R"PY(
import ctypes, json, os, pwd, signal, sys

args = json.load(open(sys.argv[1]))
pam = ctypes.CDLL("libpam.so.0")
pam.pam_start.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p)]
pam.pam_set_item.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p]
pam.pam_putenv.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
pam.pam_getenv.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
pam.pam_getenv.restype = ctypes.c_char_p
pam.pam_getenvlist.argtypes = [ctypes.c_void_p]
pam.pam_getenvlist.restype = ctypes.POINTER(ctypes.c_char_p)
pam.pam_open_session.argtypes = [ctypes.c_void_p, ctypes.c_int]
pam.pam_close_session.argtypes = [ctypes.c_void_p, ctypes.c_int]
pam.pam_end.argtypes = [ctypes.c_void_p, ctypes.c_int]
pam.pam_strerror.argtypes = [ctypes.c_void_p, ctypes.c_int]
pam.pam_strerror.restype = ctypes.c_char_p

CONV = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
class Conv(ctypes.Structure):
    _fields_ = [("conv", CONV), ("appdata", ctypes.c_void_p)]
no_questions = CONV(lambda n, m, r, d: 19)  # PAM_CONV_ERR: nothing is asked of anyone here
conv = Conv(no_questions, None)

if args["greeter"]:
    # A sign-in screen has no audit session: none is handed down to it either.
    try:
        open("/proc/self/loginuid", "w").write("4294967295")
    except OSError:
        pass

h = ctypes.c_void_p()
r = pam.pam_start(args["service"].encode(), args["user"].encode(), ctypes.byref(conv), ctypes.byref(h))
if r != 0:
    sys.exit("pam_start: %d" % r)
PAM_TTY, PAM_XDISPLAY = 3, 11
pam.pam_set_item(h, PAM_TTY, args["tty"].encode())
if args["display"]:
    pam.pam_set_item(h, PAM_XDISPLAY, args["display"].encode())
for k, v in args["pam_env"].items():
    pam.pam_putenv(h, ("%s=%s" % (k, v)).encode())
r = pam.pam_open_session(h, 0)
if r != 0:
    sys.exit("pam_open_session: " + pam.pam_strerror(h, r).decode())
session = (pam.pam_getenv(h, b"XDG_SESSION_ID") or b"").decode()
env = {}
lst = pam.pam_getenvlist(h)
i = 0
while lst and lst[i]:
    k, _, v = lst[i].decode().partition("=")
    env[k] = v
    i += 1
user = pwd.getpwnam(args["user"])
env.update({"HOME": user.pw_dir, "USER": user.pw_name, "LOGNAME": user.pw_name,
            "PATH": "/usr/local/bin:/usr/bin:/bin"})
if args["display"]:
    env["DISPLAY"] = args["display"]
if args["xauthority"]:
    env["XAUTHORITY"] = args["xauthority"]
child = os.fork()
if child == 0:
    try:
        os.initgroups(user.pw_name, user.pw_gid)
        os.setgid(user.pw_gid)
        os.setuid(user.pw_uid)
        os.chdir(user.pw_dir)
        os.execve(args["program"][0], args["program"], env)
    finally:
        os._exit(127)
tmp = args["answer"] + ".tmp"
with open(tmp, "w") as f:
    json.dump({"id": session, "pid": child}, f)
os.rename(tmp, args["answer"])
ending = []
signal.signal(signal.SIGTERM, lambda s, f: ending.append(s))
while not ending:
    try:
        pid, _ = os.waitpid(child, 0)
        if pid == child:
            child = 0
            break
    except InterruptedError:
        pass
    except ChildProcessError:
        break
if child:
    os.kill(child, signal.SIGTERM)
    os.waitpid(child, 0)
pam.pam_close_session(h, 0)
pam.pam_end(h, 0)
)PY";

// The two PAM services the leader opens sessions with.
void write_pam_services() {
  // Existing files are left alone, so opening several sessions is fine. The greeter's service
  // leaves out pam_loginuid, in line with the leader giving a greeter no audit session.
  const fs::path pam = "/etc/pam.d";
  if (!fs::exists(pam / "varo-test-session"))
    write(pam / "varo-test-session",
          "auth required pam_permit.so\naccount required pam_permit.so\n"
          "session required pam_loginuid.so\nsession required pam_systemd.so\n");
  if (!fs::exists(pam / "varo-test-greeter"))
    write(pam / "varo-test-greeter",
          "auth required pam_permit.so\naccount required pam_permit.so\n"
          "session required pam_systemd.so class=greeter\n");
}

// Turns say "hi" into "say \"hi\"". Just quotes, backslashes and newlines are escaped, so the text
// must hold no other control characters: Python's json refuses a raw tab, for example.
std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Changes the account files of the /etc the caller sees; inside a systemd with the users option
// that is the overlay, and the machine's own stay untouched.
std::optional<uint32_t> add_user(const std::string& name, const std::vector<std::string>& groups, std::string* why) {
  std::string command = "useradd --create-home --shell /bin/sh";
  for (const auto& g : groups) {
    // useradd refuses a group that does not exist, so a missing one is made first.
    run_command("getent group " + shell_word(g) + " >/dev/null || groupadd " + shell_word(g));
    command += " -G " + shell_word(g);
  }
  auto made = run_command(command + " " + shell_word(name) + " 2>&1");
  if (made.code != 0) {
    if (why) *why = "useradd: " + made.output;
    return std::nullopt;
  }
  auto id = run_command("id -u " + shell_word(name));
  // stoul stops at the newline that id prints: "1000\n" gives 1000.
  return id.code == 0 ? std::optional<uint32_t>(uint32_t(std::stoul(id.output))) : std::nullopt;
}

// Hands the request to the Python leader as JSON and waits for its answer. The login session lasts
// as long as the leader does, so the returned object owns both. On failure, dropping the object
// stops a leader that is still running.
std::unique_ptr<LoginSession> LoginSession::open(const Options& options, std::string* why) {
  write_pam_services();
  std::unique_ptr<LoginSession> s(new LoginSession());
  const fs::path script = s->dir_ / "leader.py", args = s->dir_ / "args.json", answer = s->dir_ / "answer.json";
  write(script, kLeader);
  std::string program = "[";
  // The text starts as "[", so a size above 1 means a word is already there and a comma is due:
  // {"sleep", "5"} gives ["sleep", "5"].
  for (const auto& w : options.program) program += (program.size() > 1 ? ", " : "") + json_text(w);
  program += "]";
  // A display makes it an x11 session with the display, such as ":1", also given as its tty.
  // Without one it is a text session on tty1.
  const bool x11 = !options.display.empty();
  // The leader puts these into the PAM environment before it opens the session, as pam_systemd
  // reads them at that moment.
  std::string pam_env = "{\"XDG_SEAT\": \"seat0\", \"XDG_VTNR\": \"1\", \"XDG_SESSION_TYPE\": " +
                        json_text(x11 ? "x11" : "tty") + ", \"XDG_SESSION_CLASS\": " +
                        json_text(options.greeter ? "greeter" : "user") + "}";
  write(args, "{\"service\": " + json_text(options.greeter ? "varo-test-greeter" : "varo-test-session") +
                  ", \"user\": " + json_text(options.user) + ", \"greeter\": " + (options.greeter ? "true" : "false") +
                  ", \"tty\": " + json_text(x11 ? options.display : "tty1") + ", \"display\": " +
                  json_text(options.display) + ", \"xauthority\": " + json_text(options.xauthority) +
                  ", \"pam_env\": " + pam_env + ", \"program\": " + program + ", \"answer\": " +
                  json_text(answer.string()) + "}");
  std::vector<std::string> env;
  if (!options.xauthority.empty()) env.push_back("XAUTHORITY=" + options.xauthority);
  // The program is forked from the leader and inherits its output, so leader.log holds the
  // messages of both.
  s->leader_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", script.string(), args.string()},
                                       s->dir_ / "leader.log", env);
  std::string text;
  // Ends early when the leader has died, so a PAM failure does not cost the full 30 seconds. The
  // leader renames its finished answer into place, so text that is not empty is complete.
  if (!wait_until([&] { return !(text = read_file(answer)).empty() || !s->leader_->running(); }, 30s) || text.empty()) {
    if (why) *why = "the session did not open: " + read_file(s->dir_ / "leader.log");
    return nullptr;
  }
  // {"id": "2", "pid": 123}
  auto field = [&](const std::string& key) {
    auto at = text.find("\"" + key + "\": ");
    if (at == std::string::npos) return std::string();
    // Skips the key, its two quotes, the colon and the space: for "id" that is 2 + 4 = 6
    // characters, landing on the value's opening quote. The value runs to the next comma or brace,
    // and "2" loses its quotes. This relies on the spacing Python's json.dump uses by default.
    at += key.size() + 4;
    auto end = text.find_first_of(",}", at);
    std::string v = text.substr(at, end - at);
    if (!v.empty() && v.front() == '"') v = v.substr(1, v.size() - 2);
    return v;
  };
  s->id_ = field("id");
  const std::string pid = field("pid");
  s->program_pid_ = pid.empty() ? 0 : pid_t(std::stol(pid));
  // The leader writes an empty id when PAM set no XDG_SESSION_ID, so the session opened without
  // being registered.
  if (s->id_.empty()) {
    if (why) *why = "logind gave the session no name: " + read_file(s->dir_ / "leader.log");
    return nullptr;
  }
  return s;
}

// SIGTERM lets the leader end its program and close the PAM session. Only after 10 seconds is it
// killed, which would skip that close.
LoginSession::~LoginSession() {
  if (leader_) leader_->stop(10s);
}

std::string LoginSession::log() const { return read_file(dir_ / "leader.log"); }

// Runs systemd-analyze in a mount namespace that ends with the command, so its mounts never reach
// the machine. /run is covered by an empty tmpfs, so the unit file must not lie below it.
Ran verify_unit(const fs::path& file) {
  TempDir scratch;
  // It works in a folder it makes in /tmp: where /tmp may not be written (inside a test's
  // systemd), a layer over it takes what it writes, and all that lies in /tmp still shows.
  const std::string inner =
      "mount -t tmpfs tmpfs /run && if ! touch /tmp/.varo-verify-$$ 2>/dev/null; then mkdir /run/upper /run/work && "
      "mount -t overlay overlay -o lowerdir=/tmp,upperdir=/run/upper,workdir=/run/work /tmp; else rm /tmp/.varo-verify-$$; "
      "fi && systemd-analyze verify " + shell_word(file.string());
  return run_shell("LIBMOUNT_UTAB=" + shell_word((scratch.path() / "utab").string()) +
                       " timeout 60 unshare --mount --propagation private sh -c " + shell_word(inner),
                   scratch.path() / "err");
}

}  // namespace varo::testkit
