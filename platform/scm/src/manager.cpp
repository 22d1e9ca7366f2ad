// The simulated service manager's loop (see manager.h).
#include "platform/scm/manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

#include "base/json.h"
#include "platform/process.h"
#include "platform/scm_wire.h"

// Keeps a table of services, starts each as a child process and follows it through two
// descriptors: a pidfd that shows when it exits, and a socket pair that carries controls out and
// status words back. Everything runs on one thread: after the records are loaded and the socket
// listens, a loop waits on all descriptors at once, takes in what services said or that they
// ended, then answers one caller and starts whatever is due again. Changes to the records are
// written to disk before the caller gets its answer. A termination signal ends the loop and leads
// to a timed shutdown.
extern char** environ;

namespace varoplatform::scm {
// The records as kept on disk.
struct Record {
  std::string name;
  std::string display_name;
  std::string command_line;
  // Set for every service made by a create request; no request changes it afterwards.
  bool auto_start = true;
  // Delays before a restart, by failure number; the last one repeats, and an empty list means no
  // restart.
  std::vector<uint32_t> restart_ms;
  // Length in seconds of the period, counted from its first failure, in which failures add up.
  uint32_t reset_s = 0;
};
struct RecordFile {
  std::vector<Record> services;
};
VARO_JSON_DECLARE(Record);
// The quoted names are the keys in the stored file, so renaming one breaks the match with records
// already on disk.
VARO_JSON_RECORD(Record, field("name", &Record::name), field("display_name", &Record::display_name),
                 field("command_line", &Record::command_line), field("auto_start", &Record::auto_start),
                 field("restart_ms", &Record::restart_ms), field("reset_s", &Record::reset_s))
VARO_JSON_DECLARE(RecordFile);
VARO_JSON_OBJECT_RECORD(RecordFile, field("services", &RecordFile::services))
}  // namespace varoplatform::scm

namespace varopane::scm {
namespace {

namespace ps = varoplatform::scm;
namespace process = varoplatform::process;
using Clock = std::chrono::steady_clock;
using ps::Answer;
using ps::State;
using namespace std::chrono_literals;

// The system's words for the manager's refusals.
Answer refusal(uint32_t code) {
  // Codes without a case of their own, such as 50, 87 and 1052, still reach the caller as numbers
  // but carry the default text.
  Answer a;
  a.code = code;
  switch (code) {
    case ps::kAccessDenied: a.text = "Access is denied."; break;
    case ps::kAlreadyRunning: a.text = "An instance of the service is already running."; break;
    case ps::kNotInstalled: a.text = "The specified service does not exist as an installed service."; break;
    case ps::kNotActive: a.text = "The service has not been started."; break;
    case ps::kExists: a.text = "The specified service already exists."; break;
    default: a.text = "The request is not supported."; break;
  }
  return a;
}

Answer done() {
  Answer a;
  a.code = 0;
  return a;
}

// The format may hold one or two %s; with one, printf ignores the second argument. Fixed messages
// go through "%s" as well.
void say(const char* format, const std::string& a, const std::string& b = "") {
  std::fprintf(stderr, "varopane-scm: ");
  std::fprintf(stderr, format, a.c_str(), b.c_str());
  std::fprintf(stderr, "\n");
}

// A service is running exactly while pid is above 0; start sets it and ended puts it back to -1.
// The state is separate: it holds what the service last reported or what the manager set while
// waiting for a report.
struct Service {
  ps::Record record;
  State state = State::stopped;
  pid_t pid = -1;
  process::OwnedFd pidfd;
  process::OwnedFd line;  // the service's socket to us
  // Tells a clean stop from a failure once the process is gone. Only a status message sets it, so
  // being asked to stop does not count as having stopped.
  bool reported_stopped = false;
  int failures = 0;
  Clock::time_point first_failure{};
  std::optional<Clock::time_point> restart_at;
  // Deleted but perhaps still running: left out of the saved file at once, and erased from the
  // table once no process remains.
  bool removing = false;
};

class Manager {
 public:
  explicit Manager(ManagerOptions options) : options_(std::move(options)) {}

  int run() {
    if (::geteuid() != 0) {
      say("%s", "the service manager runs as root");
      return 1;
    }
    // The order matters: the folder step fills in the default path that loading uses, and callers
    // can connect only once the records are known.
    if (!open_folder() || !load() || !listen()) return 1;
    // The signals must be blocked before the signalfd is made, or they would take their default
    // action instead of waiting to be read. SIGPIPE is blocked too but left out of the descriptor,
    // so it neither ends the process nor starts a shutdown.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGPIPE);
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
    sigdelset(&mask, SIGPIPE);
    signals_ = process::OwnedFd(::signalfd(-1, &mask, SFD_CLOEXEC));
    for (auto& [name, s] : services_)
      if (s.record.auto_start) start(s);
    say("%s", "ready");
    while (!stopping_) pass(1000ms);
    shut_down();
    return 0;
  }

 private:
  bool open_folder() {
    if (options_.folder.empty()) options_.folder = "/var/lib/varopane-scm";
    std::error_code ec;
    std::filesystem::create_directories(options_.folder, ec);
    // Owner and mode are set on every run, so a folder that already existed with wider rights is
    // narrowed as well.
    if (ec || ::chown(options_.folder.c_str(), 0, 0) != 0 || ::chmod(options_.folder.c_str(), 0700) != 0) {
      say("could not keep records in %s", options_.folder.string());
      return false;
    }
    return true;
  }

  std::filesystem::path record_file() const { return options_.folder / "services.json"; }

  bool load() {
    auto text = varo::json::read_file(record_file());
    if (!text) {
      say("could not read %s: %s", record_file().string(), text.error().text());
      return false;
    }
    // An empty result is not an error: there is nothing to load and the table starts empty.
    if (!*text) return true;
    auto file = varo::json::from_text<ps::RecordFile>(**text);
    if (!file) {
      say("%s does not read: %s", record_file().string(), file.error().text());
      return false;
    }
    // The move is only a cast until the assignment runs, so r.name is still whole when it picks
    // the entry. Of two records with the same name, the later wins.
    for (auto& r : file->services) services_[r.name].record = std::move(r);
    return true;
  }

  void save() {
    ps::RecordFile file;
    for (auto& [name, s] : services_)
      if (!s.removing) file.services.push_back(s.record);
    ::umask(077);
    auto saved = varo::json::write_file_replacing(record_file(), varo::json::to_text(file));
    if (!saved) say("could not save the records: %s", saved.error().text());
  }

  bool listen() {
    if (options_.socket.empty()) options_.socket = ps::socket_path();
    std::error_code ec;
    std::filesystem::create_directories(options_.socket.parent_path(), ec);
    // Made under a name of its own and renamed into place once it listens: a caller that sees
    // the socket is never refused (between bind and listen it would be).
    const std::filesystem::path making = options_.socket.string() + "." + std::to_string(::getpid()) + ".new";
    ::unlink(making.c_str());
    listener_ = process::OwnedFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Equal length is refused too, because the terminating zero needs a place; the zeroed address
    // already supplies it.
    if (making.native().size() >= sizeof addr.sun_path) {
      say("%s is too long a socket name", options_.socket.string());
      return false;
    }
    std::memcpy(addr.sun_path, making.c_str(), making.native().size());
    // Any user may connect; what a caller may do is decided for each request from its uid. The
    // rename also replaces a socket left by an earlier run.
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(making.c_str(), 0666) != 0 || ::listen(listener_.get(), 16) != 0 ||
        ::rename(making.c_str(), options_.socket.c_str()) != 0) {
      say("could not listen on %s: %s", options_.socket.string(), process::system_text(errno));
      ::unlink(making.c_str());
      return false;
    }
    return true;
  }

  // One wait on everything, then what came.
  void pass(std::chrono::milliseconds limit) {
    std::vector<pollfd> fds{{listener_.get(), POLLIN, 0}, {signals_.get(), POLLIN, 0}};
    // Runs parallel to fds, with the service name for each descriptor. The first two places are
    // the listener and the signals, which belong to no service.
    std::vector<std::string> owners{"", ""};
    auto now = Clock::now();
    for (auto& [name, s] : services_) {
      if (s.pid > 0) {
        fds.push_back({s.pidfd.get(), POLLIN, 0});
        owners.push_back(name);
        if (s.line.get() >= 0) {
          fds.push_back({s.line.get(), POLLIN, 0});
          owners.push_back(name);
        }
      }
      // Rounded up, so a restart due in 0.4 ms waits 1 ms rather than spinning on waits of zero.
      // An overdue one gives zero, not a negative number, which poll would take as no limit.
      if (s.restart_at) limit = std::min(limit, std::chrono::ceil<std::chrono::milliseconds>(
                                                    std::max(Clock::duration(0), *s.restart_at - now)));
    }
    ::poll(fds.data(), fds.size(), int(limit.count()));
    if (fds[1].revents) {
      signalfd_siginfo info{};
      (void)::read(signals_.get(), &info, sizeof info);
      stopping_ = true;
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      auto it = services_.find(owners[i]);
      if (it == services_.end()) continue;
      // Compared with the descriptors the service holds now: if its pidfd came first in this
      // round, ended has already dropped the line and the line's old event matches nothing.
      if (fds[i].fd == it->second.line.get()) hear(it->second);
      else if (fds[i].fd == it->second.pidfd.get()) ended(it->second);
    }
    if (fds[0].revents) answer_one();
    now = Clock::now();
    for (auto& [name, s] : services_) {
      if (s.restart_at && *s.restart_at <= now && s.pid < 0) {
        s.restart_at.reset();
        say("restarting %s after its failure", name);
        start(s);
      }
    }
    // Erased last, when nothing in this pass refers to an entry any more. A stopped service
    // deleted by the caller just answered goes in the same pass.
    for (auto it = services_.begin(); it != services_.end();) {
      if (it->second.removing && it->second.pid < 0) it = services_.erase(it);
      else ++it;
    }
  }

  // One message from the service; false when none waited.
  bool hear(Service& s) {
    if (s.line.get() < 0) return false;
    char buf[128];
    // The socket keeps message boundaries, so one receive gives one message, cut at 127 bytes.
    ssize_t n = ::recv(s.line.get(), buf, sizeof buf - 1, MSG_DONTWAIT);
    if (n <= 0) {
      // A closed or broken line is dropped, or poll would report it again on every pass. The
      // process may live on without it and is still watched through its pidfd.
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) s.line = process::OwnedFd();
      return false;
    }
    std::string message(buf, size_t(n));
    if (!message.starts_with("status ")) return true;
    // Takes the word after "status ": in "status abc 5" the next space is at 10, so 3 letters from
    // 7 give "abc". Without a second space the count becomes huge and substr stops at the end.
    std::string word = message.substr(7, message.find(' ', 7) - 7);
    if (auto state = ps::state_from_word(word)) {
      s.state = *state;
      s.reported_stopped = *state == State::stopped;
    }
    return true;
  }

  // The service's process is gone: a clean stop, or a failure that its actions answer.
  void ended(Service& s) {
    // What it said last counts: a stop it reported just before it went.
    while (hear(s)) {
    }
    int status = 0;
    ::waitpid(s.pid, &status, 0);
    s.pid = -1;
    s.pidfd = process::OwnedFd();
    s.line = process::OwnedFd();
    bool failed = !s.reported_stopped;
    s.state = State::stopped;
    if (!failed || s.removing || stopping_) return;
    auto now = Clock::now();
    // The period runs from the first failure, not the latest. With reset_s at 0, a later failure
    // begins a new count, so the first delay is used each time.
    if (s.failures == 0 || now - s.first_failure > std::chrono::seconds(s.record.reset_s)) {
      s.failures = 0;
      s.first_failure = now;
    }
    ++s.failures;
    say("%s ended without stopping (failure %s)", s.record.name, std::to_string(s.failures));
    if (s.record.restart_ms.empty()) return;
    // With delays of 1000 and 5000 ms, failure 1 takes index 0 and waits 1000; failure 2 takes
    // index 1 and waits 5000; failure 3 is held at index 1 and waits 5000 again.
    size_t index = std::min<size_t>(size_t(s.failures) - 1, s.record.restart_ms.size() - 1);
    s.restart_at = now + std::chrono::milliseconds(s.record.restart_ms[index]);
  }

  Answer start(Service& s) {
    // Said it stopped but has not gone yet: it goes now, and starts again.
    if (s.pid > 0 && s.reported_stopped) {
      pollfd p{s.pidfd.get(), POLLIN, 0};
      // The wait holds up the whole loop, for at most 5 s. The kill makes sure that the waitpid in
      // ended returns.
      if (::poll(&p, 1, 5000) <= 0) ::kill(s.pid, SIGKILL);
      ended(s);
    }
    if (s.pid > 0) return refusal(ps::kAlreadyRunning);
    auto words = varoplatform::service::split_command_line(s.record.command_line);
    // posix_spawn does not search PATH, so a relative name would depend on the manager's own
    // working directory.
    if (words.empty() || !std::filesystem::path(words[0]).is_absolute()) {
      Answer a;
      a.code = 2;
      a.text = "The system cannot find the file specified.";
      return a;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return refusal(1);
    process::OwnedFd ours(pair[0]), theirs(pair[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The copy made at 3 does not inherit close-on-exec, so it survives into the program, while
    // the pair's original descriptors close there.
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A session of its own keeps terminal signals meant for the manager away from the service.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::vector<std::string> env{"VAROPANE_SCM_FD=3"};
    // An inherited value is left out, so the program finds one entry, the one naming descriptor 3.
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("VAROPANE_SCM_FD=")) env.emplace_back(*e);
    // These point into the strings of env and words, so both lists must be complete before the
    // pointers are taken and must outlive the spawn.
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      Answer a;
      a.code = 2;
      a.text = process::system_text(rc);
      return a;
    }
    s.pid = pid;
    s.pidfd = process::OwnedFd(int(::syscall(SYS_pidfd_open, pid, 0)));
    s.line = std::move(ours);
    s.state = State::start_pending;
    s.reported_stopped = false;
    s.restart_at.reset();
    return done();
  }

  Answer handle(const ps::Request& r, uint32_t uid) {
    // Reading is open to every user. All else needs uid 0, even an unknown operation: another user
    // gets the access refusal there, and root the one with 50.
    const bool change = r.op != "status" && r.op != "config";
    if (change && uid != 0) return refusal(ps::kAccessDenied);
    auto it = services_.find(r.name);
    if (r.op == "create") {
      if (it != services_.end() && !it->second.removing) return refusal(ps::kExists);
      if (r.name.empty() || r.command_line.empty()) return refusal(87);
      // When the name is marked for removal but its process still runs, the same entry is reused:
      // the process stays attached, the record is new, and clearing the mark stops the erase.
      Service& s = services_[r.name];
      s.record = {r.name, r.display_name.empty() ? r.name : r.display_name, r.command_line, true, {}, 0};
      s.removing = false;
      save();
      return done();
    }
    if (it == services_.end() || it->second.removing) return refusal(ps::kNotInstalled);
    Service& s = it->second;
    if (r.op == "status" || r.op == "config") {
      Answer a = done();
      a.state = s.state;
      a.pid = s.pid > 0 ? uint32_t(s.pid) : 0;
      a.display_name = s.record.display_name;
      a.command_line = s.record.command_line;
      a.auto_start = s.record.auto_start;
      a.restart_ms = s.record.restart_ms;
      a.reset_s = s.record.reset_s;
      return a;
    }
    if (r.op == "change") {
      // Takes effect at the next start; a running process keeps the command line it was started
      // with.
      s.record.command_line = r.command_line;
      if (!r.keep_display_name) s.record.display_name = r.display_name;
      save();
      return done();
    }
    if (r.op == "failure_actions") {
      s.record.restart_ms = r.restart_ms;
      s.record.reset_s = r.reset_s;
      save();
      return done();
    }
    if (r.op == "start") return start(s);
    if (r.op == "control") return control(s, r.control);
    if (r.op == "delete") {
      s.removing = true;
      save();
      return done();
    }
    return refusal(50);
  }

  Answer control(Service& s, uint32_t code) {
    if (s.pid < 0) return refusal(ps::kNotActive);
    if (code != ps::kStop && code != ps::kInterrogate && code != ps::kShutdown && code != ps::kSessionChange)
      return refusal(1052);
    std::string message = "control " + std::to_string(code);
    if (s.line.get() >= 0) (void)::send(s.line.get(), message.data(), message.size(), MSG_NOSIGNAL);
    if (code == ps::kStop || code == ps::kShutdown) {
      s.state = State::stop_pending;
      s.restart_at.reset();
    }
    // The answer does not wait for the service: a stop returns stop_pending, and an interrogate
    // returns the last state known here.
    Answer a = done();
    a.state = s.state;
    return a;
  }

  // One caller: one request line, one answer line.
  void answer_one() {
    process::OwnedFd caller(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (caller.get() < 0) return;
    // Limits each receive to 2 s, since a silent caller would otherwise hold up the services'
    // events too.
    timeval limit{2, 0};
    ::setsockopt(caller.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(caller.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return;
    std::string line;
    char buf[4096];
    // Reading stops at the first newline or once 65536 bytes are held. A caller that closes or
    // times out before then gets no answer.
    while (line.find('\n') == std::string::npos && line.size() < 65536) {
      ssize_t n = ::recv(caller.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      line.append(buf, size_t(n));
    }
    auto request = varo::json::from_text<ps::Request>(std::string_view(line).substr(0, line.find('\n')));
    Answer a;
    if (!request) {
      a = refusal(87);
      a.text = "The request does not read: " + request.error().text();
    } else {
      a = handle(*request, cred.uid);
    }
    std::string out = varo::json::to_text(a) + "\n";
    (void)::send(caller.get(), out.data(), out.size(), MSG_NOSIGNAL);
  }

  // Every running service hears the shutdown and has 10 s to end.
  void shut_down() {
    // Services that are not running give a refusal, which is ignored.
    for (auto& [name, s] : services_) (void)control(s, ps::kShutdown);
    // Passes of at most 200 ms keep the deadline in view while services are still heard and
    // reaped; stopping_ is set by now, so a failure plans no restart.
    const auto limit = Clock::now() + 10s;
    auto any_running = [&] {
      for (auto& [name, s] : services_)
        if (s.pid > 0) return true;
      return false;
    };
    while (any_running() && Clock::now() < limit) pass(200ms);
    for (auto& [name, s] : services_) {
      if (s.pid > 0) {
        ::kill(s.pid, SIGKILL);
        ::waitpid(s.pid, nullptr, 0);
      }
    }
    ::unlink(options_.socket.c_str());
  }

  // Empty paths are replaced by their defaults during start-up, so later uses such as the final
  // unlink see the real ones.
  ManagerOptions options_;
  std::map<std::string, Service> services_;
  process::OwnedFd listener_;
  process::OwnedFd signals_;
  bool stopping_ = false;
};

}  // namespace

int serve(const ManagerOptions& options) { return Manager(options).run(); }

}  // namespace varopane::scm
