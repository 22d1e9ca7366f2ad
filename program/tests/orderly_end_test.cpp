// Every long-running command, run as people run it, ends within 2 s of the signals that ask it
// to, with exit code 0, and leaves no process behind: the host on an X desktop with a client's
// session, its tray and its pairing picture (also when the X server goes with it, as at the
// demo's end); the window in a session; the tray; the signalling service with a host and a
// silent connection on it; the service under a real systemd, and a foreground host that
// stopped it and gives it back on SIGHUP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>

#include "base/log.h"
#include "base/text.h"
#include "client/session/client_session.h"
#include "platform/system/process.h"
#include "platform/system/service_manager.h"
#include "testkit/env.h"
#include "testkit/host_process.h"
#include "testkit/signal_service.h"
#include "testkit/systemd.h"
#include "testkit/testkit.h"
#include "testkit/xvfb.h"

// Last: Xlib's macros would rename words in the headers above.
#include <X11/Xlib.h>

namespace varopane::program {

// The host's parts and commands the program starts, by their own names.
using namespace varopane::host;
using namespace varopane::host::main;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using varo::testkit::Child;
using varo::testkit::Device;
using varo::testkit::HostRun;
using varo::testkit::next_event;
using varo::testkit::program;
using varo::testkit::read_file;
using varo::testkit::TempDir;
using varo::testkit::wait_until;

// What the ends are held to.
constexpr auto kEndLimit = 2s;

struct ProcessSeen {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = '?';
  std::string command;
};

std::vector<ProcessSeen> processes() {
  std::vector<ProcessSeen> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    ProcessSeen p;
    p.pid = pid_t(std::stol(name));
    p.state = stat[close + 2];
    p.parent = pid_t(std::atol(stat.c_str() + close + 4));
    p.command = read_file(entry.path() / "cmdline");
    std::replace(p.command.begin(), p.command.end(), '\0', ' ');
    out.push_back(std::move(p));
  }
  return out;
}

// The test is the subreaper of what its commands start: a grandchild whose parent ended (the
// tray a host started) becomes the test's child, and is found here.
class Strays {
 public:
  Strays() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Strays() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  Strays(const Strays&) = delete;
  Strays& operator=(const Strays&) = delete;

  // Children of `parent` with `word` in their command line.
  static std::vector<ProcessSeen> children(pid_t parent, const std::string& word = "") {
    std::vector<ProcessSeen> out;
    for (auto& p : processes())
      if (p.parent == parent && p.state != 'Z' && p.command.find(word) != std::string::npos) out.push_back(p);
    return out;
  }

  // This process's children now: the servers a test starts before the command.
  static std::vector<int> mine() {
    std::vector<int> out;
    for (auto& p : children(::getpid())) out.push_back(p.pid);
    return out;
  }

  // Waits until this process has no children but the `known` ones (those that ended are
  // reaped); the command lines of the others when the time ran out.
  static std::string left_after(const std::vector<int>& known, std::chrono::milliseconds limit = kEndLimit) {
    std::string left;
    wait_until([&] {
      left.clear();
      for (auto& p : processes()) {
        if (p.parent != ::getpid() || std::find(known.begin(), known.end(), p.pid) != known.end()) continue;
        if (p.state == 'Z') {
          ::waitpid(p.pid, nullptr, WNOHANG);
          continue;
        }
        left += std::to_string(p.pid) + ": " + p.command + "\n";
      }
      return left.empty();
    }, limit);
    return left;
  }
};

const char* signal_name(int number) {
  switch (number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
  }
  return "a signal";
}

struct Ended {
  std::optional<int> code;  // none: still running at the limit
  long ms = 0;
};

// Sends the signal and waits for the end, up to the limit; says how long it took.
Ended signal_and_wait(Child& child, int number, const std::string& what, const std::function<void()>& with = {}) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(::kill(child.pid(), number), 0);
  if (with) with();
  Ended e;
  e.code = child.wait(kEndLimit);
  auto took = [&] {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  e.ms = took();
  std::cout << "[ ENDED    ] " << what << " after " << signal_name(number) << ": "
            << (e.code ? std::to_string(e.ms) + " ms, exit code " + std::to_string(*e.code) : "still running")
            << std::endl;
  // One that missed the limit is waited for a while longer, to say when it ended after all.
  if (!e.code) {
    auto late = child.wait(20s);
    std::cout << "[ LATE     ] " << (late ? "ended after " + std::to_string(took()) + " ms" : "still running") << std::endl;
  }
  return e;
}

// The sanitizer's leak check runs after the program has ended and, on a busy machine, took
// seconds of its own: these ends are timed without it (the other host tests look for leaks).
const std::string kNoLeakCheck = "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1";

// An X window called `name` anywhere under the root.
bool has_window_named(const std::string& display, const std::string& name) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  bool found = false;
  std::vector<Window> todo{DefaultRootWindow(d)};
  while (!todo.empty() && !found) {
    Window w = todo.back();
    todo.pop_back();
    char* title = nullptr;
    if (XFetchName(d, w, &title) && title) {
      found = name == title;
      XFree(title);
    }
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, w, &root, &parent, &kids, &count)) {
      for (unsigned int i = 0; i < count; ++i) todo.push_back(kids[i]);
      if (kids) XFree(kids);
    }
  }
  XCloseDisplay(d);
  return found;
}

// The host as a user runs it on a desktop: the display captured, input injected, the pairing
// link open and its picture written, the tray started; a paired client's session shares the
// clipboard. Each signal ends it in order, and so does SIGTERM when the X server goes at the
// same moment (the demo's end sends both at once).
TEST(OrderlyEnd, TheHostEndsWithinTwoSecondsOfEachSignal) {
  varo::log::Capture client_log;
  Strays strays;
  varo::testkit::SignalService service({varo::testkit::signal_service_binary()});
  ASSERT_TRUE(service.started());
  struct Case {
    int signal;
    bool server_goes_too;
    std::string stopped_line;
  } cases[] = {
      {SIGINT, false, "asked to stop (Ctrl+C)"},
      {SIGTERM, false, "asked to stop (SIGTERM)"},
      {SIGHUP, false, "asked to stop (SIGHUP: the terminal closed)"},
      {SIGTERM, true, "asked to stop (SIGTERM)"},
  };
  size_t sessions = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(signal_name(c.signal)) + (c.server_goes_too ? " with the X server" : ""));
    std::string why;
    auto x = varo::testkit::Xvfb::start(640, 480, &why);
    ASSERT_TRUE(x) << why;
    TempDir home;
    const auto folder = home / "D";
    fs::create_directories(folder);
    auto identity = varoplatform::paths::load_identity({folder, false});
    ASSERT_TRUE(identity) << identity.error().text();
    Device laptop("Laptop");
    ASSERT_TRUE(save_paired(folder, {{laptop.identity.device_id().hex(), "Laptop", 1}}));
    const auto servers = Strays::mine();
    std::vector<std::string> env{kNoLeakCheck};
    env.insert(env.end(), {"DISPLAY=" + x->display(), "VAROPANE_RUN_DIR=" + (home / "run").string(),
                           "XDG_RUNTIME_DIR=" + home.path().string(), "NO_COLOR=1",
                           "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(),
                           "VARO_LOG=varopane=info,varolink=info,varoplatform::clipboard=debug,varo::process=debug"});
    Child host({program, "run", "--state", folder.string(), "--service", service.url(), "--source", "display", "--input",
                "inject", "--allow-loopback", "--encoder-speed", "100", "--pair", "--tray"},
               home / "log", env, true);
    auto log = [&] { return read_file(home / "log"); };
    ASSERT_TRUE(wait_until([&] { return log().find("status: service connected") != std::string::npos; }, 60s)) << log();
    ASSERT_TRUE(fs::exists(folder / "pairing-qr.png"));

    auto link = laptop.connect_paired(service.url(), identity->device_id().hex());
    ASSERT_TRUE(link) << log();
    auto hello = varo::testkit::small_hello("Laptop");
    hello.features = {"clipboard"};
    auto started = varopane::client::session::ClientSession::start(laptop.rt.executor(), link, hello);
    ASSERT_TRUE(started);
    ASSERT_TRUE(next_event<varopane::client::session::SessionEvent::Welcome>(started->events)) << log();
    ASSERT_TRUE(next_event<varopane::client::session::SessionEvent::Frame>(started->events)) << log();
    ASSERT_TRUE(wait_until([&] { return log().find("clipboard: on the CLIPBOARD selection of") != std::string::npos; }))
        << log();
    ASSERT_TRUE(wait_until([&] { return !Strays::children(host.pid(), " tray ").empty(); }, 30s))
        << "the host started no tray\n" << log();

    auto ended = signal_and_wait(host, c.signal, "varopane run", [&] {
      if (c.server_goes_too) x->kill();
    });
    ASSERT_TRUE(ended.code) << log();
    EXPECT_EQ(*ended.code, 0) << log();
    EXPECT_THAT(log(), HasSubstr(c.stopped_line));
    EXPECT_THAT(log(), HasSubstr("the host has stopped"));
    EXPECT_FALSE(fs::exists(folder / "pairing-qr.png")) << "the pairing secret outlived the host";
    EXPECT_EQ(Strays::left_after(servers), "");
    EXPECT_TRUE(next_event<varopane::client::session::SessionEvent::Ended>(started->events, nullptr, 10s));
    // The client's link lets go before the laptop's runtime goes with this round.
    EXPECT_TRUE(varo::testkit::links_released(client_log, ++sessions));
  }
}

// The window in a session with a host: each signal ends it as its quit does.
TEST(OrderlyEnd, TheWindowEndsWithinTwoSecondsOfEachSignalInASession) {
  Strays strays;
  varo::testkit::SignalService service({varo::testkit::signal_service_binary()});
  ASSERT_TRUE(service.started());
  HostRun host(service.url(), {"--pair", "--auto-approve-pairing"});
  std::smatch found;
  std::string text;
  const std::regex link_line("varopane://pair\\?[^\\n]*");
  ASSERT_TRUE(wait_until([&] { return std::regex_search(text = host.log(), found, link_line); }, 60s)) << host.log();
  const std::string link = found.str();
  std::string why;
  auto x = varo::testkit::Xvfb::start(800, 600, &why);
  ASSERT_TRUE(x) << why;
  TempDir client;
  int round = 0;
  for (int number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_name(number));
    // The first round pairs through the link, the next connects to the host used last.
    std::vector<std::string> argv{program, "--state", (client / "C").string(), "--loopback", "--window", "0,0,640x360"};
    if (round++ == 0) argv.insert(argv.end(), {"--link", link});
    else argv.push_back("--connect");
    const auto log_file = client / ("window-" + std::to_string(round) + ".log");
    const auto servers = Strays::mine();
    Child window(argv, log_file,
                 {"DISPLAY=" + x->display(), "NO_COLOR=1", "VARO_LOG=varopane=info", kNoLeakCheck,
                  "XDG_RUNTIME_DIR=" + client.path().string(),
                  "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (client / "no-bus").string()});
    auto log = [&] { return read_file(log_file); };
    ASSERT_TRUE(wait_until([&] { return log().find("first picture shown") != std::string::npos; }, 90s))
        << log() << host.log();
    auto ended = signal_and_wait(window, number, "the window");
    ASSERT_TRUE(ended.code) << log();
    EXPECT_EQ(*ended.code, 0) << log();
    EXPECT_THAT(log(), HasSubstr(number == SIGINT ? "Ctrl+C (SIGINT): the window ends" : "SIGTERM: the window ends"));
    EXPECT_EQ(Strays::left_after(servers), "");
  }
}

// The tray beside its host: each signal takes its icon and windows down and ends it.
TEST(OrderlyEnd, TheTrayEndsWithinTwoSecondsOfEachSignal) {
  Strays strays;
  varo::testkit::SignalService service({varo::testkit::signal_service_binary()});
  ASSERT_TRUE(service.started());
  HostRun host(service.url(), {});
  ASSERT_TRUE(host.logged("status: service connected")) << host.log();
  std::string why;
  auto x = varo::testkit::Xvfb::start(640, 480, &why);
  ASSERT_TRUE(x) << why;
  TempDir dir;
  for (int number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_name(number));
    const auto log_file = dir / (std::string(signal_name(number)) + ".log");
    const auto servers = Strays::mine();
    Child tray({program, "tray", "--pipe", host.pipe_name()}, log_file,
               {"DISPLAY=" + x->display(), "VAROPANE_RUN_DIR=" + host.run_dir.string(),
                "XDG_RUNTIME_DIR=" + dir.path().string(), kNoLeakCheck,
                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string()});
    ASSERT_TRUE(wait_until([&] { return has_window_named(x->display(), "Varo Pane Host"); }, 30s))
        << read_file(log_file);
    auto ended = signal_and_wait(tray, number, "varopane tray");
    ASSERT_TRUE(ended.code) << read_file(log_file);
    EXPECT_EQ(*ended.code, 0) << read_file(log_file);
    EXPECT_FALSE(has_window_named(x->display(), "Varo Pane Host"));
    EXPECT_EQ(Strays::left_after(servers), "");
  }
}

// The signalling service with a host in its room and a connection that never says anything.
TEST(OrderlyEnd, TheSignallingServiceEndsWithinTwoSecondsOfEachSignal) {
  Strays strays;
  for (int number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_name(number));
    TempDir dir;
    const auto before = Strays::mine();
    Child signal({varo::testkit::signal_service_binary(), "--address", "127.0.0.1", "--port", "0"}, dir / "log",
                 {kNoLeakCheck});
    std::smatch found;
    std::string text;
    const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
    ASSERT_TRUE(wait_until([&] { return std::regex_search(text = read_file(dir / "log"), found, listening); }))
        << read_file(dir / "log");
    const int port = std::stoi(found[1].str());
    HostRun host("http://127.0.0.1:" + std::to_string(port), {});
    ASSERT_TRUE(host.logged("status: service connected")) << host.log();
    int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(uint16_t(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);

    auto ended = signal_and_wait(signal, number, "varopane-signal");
    ::close(silent);
    ASSERT_TRUE(ended.code) << read_file(dir / "log");
    EXPECT_EQ(*ended.code, 0) << read_file(dir / "log");
    auto known = before;
    known.push_back(host.child->pid());
    EXPECT_EQ(Strays::left_after(known), "");
  }
}

// A process's end as seen through its pidfd: the process need not be this test's child.
bool ends_within(int pidfd, std::chrono::milliseconds limit) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, int(limit.count())) == 1;
}

// The host's service under the test's own systemd: SIGTERM (systemd's stop) and SIGINT end the
// service and its host within 2 s, and the unit stops cleanly; a host run in the foreground
// meanwhile stops the service, and SIGHUP (its terminal closing) ends it and starts the service
// again, its pairing picture gone.
TEST(OrderlyEnd, TheServiceEndsWithinTwoSecondsAndAHostThatStoppedItGivesItBackOnSIGHUP) {
  VARO_TEST_INSIDE_SYSTEMD({});
  namespace service = varoplatform::service;
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  fs::create_directories(dir / "machine");
  varo::testkit::ScopedEnv machine_env("VAROPANE_MACHINE_DIR", (dir / "machine").string());
  varo::testkit::ScopedEnv program_env("VAROPANE_PROGRAM_DIR", (dir / "program").string());
  varo::testkit::ScopedEnv run_env("VAROPANE_RUN_DIR", (dir / "run").string());
  std::ofstream(dir / "machine" / "sessions.json")
      << R"({"console": 1, "signed_in": [{"session": 1, "uid": 65534, "logon": 7, "display": ""}]})";
  ASSERT_EQ(varo::testkit::run_command("systemctl set-environment VAROPANE_MACHINE_DIR=" + (dir / "machine").string() +
                                       " VAROPANE_PROGRAM_DIR=" + (dir / "program").string() +
                                       " VAROPANE_RUN_DIR=" + (dir / "run").string() + " VARO_LOG=varopane=info")
                .code,
            0);
  varo::testkit::SignalService signal({varo::testkit::signal_service_binary()});
  ASSERT_TRUE(signal.started());
  auto state = varoplatform::paths::machine_state_dir("host");
  ASSERT_TRUE(state) << state.error().text();
  ASSERT_TRUE(service::install(service::command_line(VAROPANE_PROGRAM, {"service", "--service", signal.url(), "--source",
                                                                         "test-pattern", "--input", "dry-run", "--no-tray"}))
                  .ok());
  auto log = [&] { return read_file(state->path / "host.log"); };
  auto property = [](const std::string& name) {
    auto r = varo::testkit::run_command("systemctl show -p " + name + " --value varopane-host.service");
    return std::string(varo::trim_white_space(r.output));
  };
  // The service's host has its room, after what the log held before.
  auto online = [&](size_t from) {
    return wait_until([&] {
      const std::string text = log();
      const auto at = text.find("service: started the host in session 1", from);
      return at != std::string::npos && text.find("status: service connected", at) != std::string::npos;
    }, 90s);
  };

  size_t from = 0;  // the install started the service on an empty log
  for (int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_name(number));
    if (property("ActiveState") != "active") ASSERT_TRUE(service::start().ok());
    ASSERT_TRUE(online(from)) << log();
    const pid_t main = pid_t(std::atol(property("MainPID").c_str()));
    ASSERT_GT(main, 0);
    auto hosts = Strays::children(main, " run ");
    ASSERT_EQ(hosts.size(), 1u) << log();
    varoplatform::process::OwnedFd main_fd(int(::syscall(SYS_pidfd_open, main, 0)));
    varoplatform::process::OwnedFd host_fd(int(::syscall(SYS_pidfd_open, hosts[0].pid, 0)));
    ASSERT_GE(main_fd.get(), 0);
    ASSERT_GE(host_fd.get(), 0);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(main, number), 0);
    const bool ended = ends_within(main_fd.get(), kEndLimit);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::cout << "[ ENDED    ] varopane service after " << signal_name(number) << ": "
              << (ended ? std::to_string(ms.count()) + " ms" : "still running") << std::endl;
    ASSERT_TRUE(ended) << log();
    EXPECT_TRUE(ends_within(host_fd.get(), kEndLimit)) << "the service's host outlived it";
    ASSERT_TRUE(wait_until([&] { return property("ActiveState") == "inactive"; })) << property("ActiveState");
    EXPECT_EQ(property("ExecMainStatus"), "0");
    EXPECT_EQ(property("Result"), "success");
    from = log().size();
  }

  // A host run in the foreground while the service is installed stops it for the run.
  ASSERT_TRUE(service::start().ok());
  ASSERT_TRUE(wait_until([&] { return property("ActiveState") == "active"; }));
  Child host({VAROPANE_PROGRAM, "run", "--service", signal.url(), "--source", "test-pattern", "--input", "dry-run",
              "--allow-loopback"},
             dir / "foreground.log",
             {"VARO_LOG=varopane=info", "NO_COLOR=1", "XDG_STATE_HOME=" + (dir / "state").string(), kNoLeakCheck}, true);
  auto said = [&] { return read_file(dir / "foreground.log"); };
  ASSERT_TRUE(wait_until([&] {
    return said().find("status: service connected") != std::string::npos && fs::exists(state->path / "pairing-qr.png");
  }, 90s)) << said();
  EXPECT_THAT(said(), HasSubstr("The Varo Pane service is stopped while this host runs, and starts again when it ends"));
  EXPECT_EQ(property("ActiveState"), "inactive");
  auto ended = signal_and_wait(host, SIGHUP, "varopane run (the service stopped for it)");
  ASSERT_TRUE(ended.code) << said();
  EXPECT_EQ(*ended.code, 0) << said();
  EXPECT_THAT(said(), HasSubstr("The Varo Pane service is running again.\n"));
  EXPECT_FALSE(fs::exists(state->path / "pairing-qr.png"));
  EXPECT_TRUE(wait_until([&] { return property("ActiveState") == "active"; })) << property("ActiveState");
  EXPECT_TRUE(service::remove().ok());
}

}  // namespace
}  // namespace varopane::program
