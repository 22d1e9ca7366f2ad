// The control pipe's server: the snapshot's rules, who may do what, and the socket itself with
// real connections (bad lines, silent and crowding clients, callers of another user).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/async.h"
#include "host/control/ask_host.h"
#include "host/control/control.h"
#include "host/session/session.h"
#include "platform/system/local_socket.h"
#include "testkit/env.h"
#include "testkit/testkit.h"

namespace varopane::host::control {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using varo::testkit::ScopedEnv;
using varo::testkit::TempDir;

const std::string kId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kOther = std::string(64, 'e');

struct Made {
  std::shared_ptr<ControlState> state;
  varo::Channel<RunRequest> requests;
};

Made make(bool administrator, bool as_service = false, varo::Clock* clock = nullptr) {
  ControlState::Facts facts{"Study PC", kId, "https://signal.example", "test-pattern", "dry-run", "9-99", as_service};
  auto [state, rx] = ControlState::create(facts, nullptr, std::make_shared<SessionSlot>(), clock, administrator);
  state->set_log_lines([] { return std::vector<std::string>{"one", "two"}; });
  return {state, rx};
}

TEST(ControlSnapshot, RequestAgesOutAndAStaleLinkGoesForGood) {
  varo::VirtualClock clock;
  auto [state, rx] = make(false, false, &clock);
  state->set_pairing_link("varopane://pair?v=1");
  state->set_request(kOther, "Tablet", "482915");
  clock.advance(200ms);
  auto s = state->snapshot(true);
  ASSERT_TRUE(s.request);
  EXPECT_EQ(s.request->seconds_left, 59u);
  EXPECT_EQ(s.request->code, "482915");
  // No link host: no pairing window is open, so the stored link is dropped at once.
  EXPECT_FALSE(s.pairing_link);
  EXPECT_FALSE(state->pairing_link());
  clock.advance(59200ms);  // 59.4 s old
  s = state->snapshot(true);
  ASSERT_TRUE(s.request);
  EXPECT_EQ(s.request->seconds_left, 0u);
  clock.advance(600ms);  // 60 s
  EXPECT_FALSE(state->snapshot(true).request);
  EXPECT_FALSE(state->pending_request());
  EXPECT_FALSE(state->snapshot(true).request);
}

TEST(ControlSnapshot, CallerWhoMayNotManageSeesNoLinkRequestOrLog) {
  auto [state, rx] = make(false);
  state->set_request(kOther, "Tablet", "111222");
  state->set_paired({{kOther, "Tablet", 5}});
  auto manager = state->snapshot(true);
  auto other = state->snapshot(false);
  EXPECT_TRUE(manager.request);
  EXPECT_EQ(manager.log, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(manager.may_manage);
  EXPECT_FALSE(other.request);
  EXPECT_TRUE(other.log.empty());
  EXPECT_FALSE(other.may_manage);
  // Everything else is the same.
  other.request = manager.request;
  other.log = manager.log;
  other.may_manage = true;
  EXPECT_EQ(other, manager);
  EXPECT_EQ(manager.program, "9-99");
  EXPECT_EQ(manager.paired.size(), 1u);
  EXPECT_FALSE(manager.session);
}

// Who may do what, and what a refusal shows.
TEST(ControlRights, RefusalsAndWhatTheyShow) {
  const Caller owner{true, true, false}, other_here{false, true, false}, other_away{false, false, false},
      admin_away{false, false, true}, owner_not_admin{true, true, false};
  struct Case {
    bool admin_host, as_service;
    Caller caller;
    Command command;
    std::optional<std::string> error;
    bool full_snapshot, may_manage;
  } cases[] = {
      {false, false, owner, command::State{}, std::nullopt, true, true},
      {false, false, other_here, command::State{}, std::nullopt, true, false},
      {false, false, other_away, command::State{}, "this host is another user's", false, false},
      {false, false, other_here, command::Approve{kOther}, "this host is another user's", true, false},
      {false, false, other_here, command::Disconnect{}, std::nullopt, true, false},
      {true, false, owner_not_admin, command::Approve{kOther}, "this needs an administrator", true, false},
      {true, false, admin_away, command::BeginPairing{}, std::nullopt, true, true},
      {true, false, admin_away, command::ShowPairing{}, "this needs an administrator", true, true},
      {true, true, admin_away, command::Quit{},
       "the system service keeps this host running: stop the service instead", true, true},
      {false, true, owner, command::Restart{},
       "the system service keeps this host running: stop the service instead", true, true},
      {false, false, owner, command::ShowPairing{}, "this host is not the service's", true, true},
      {false, false, owner, command::ChangeSettings{{true, true, 5}},
       "the privacy settings cannot be changed on this host", true, true},
  };
  for (const auto& c : cases) {
    auto [state, rx] = make(c.admin_host, c.as_service);
    state->set_paired({{kOther, "Tablet", 5}});
    auto reply = answer(*state, c.caller, c.command);
    EXPECT_EQ(reply.error, c.error) << describe(c.command);
    EXPECT_EQ(reply.state.host_name.empty(), !c.full_snapshot) << describe(c.command);
    EXPECT_EQ(reply.state.paired.size(), c.full_snapshot ? 1u : 0u) << describe(c.command);
    EXPECT_EQ(reply.state.may_manage, c.may_manage) << describe(c.command);
    EXPECT_FALSE(rx.try_receive()) << describe(c.command);  // a refusal does nothing
  }
}

TEST(ControlRights, EffectsShowInTheSameReply) {
  auto [state, rx] = make(false);
  Caller owner{true, true, false};
  state->set_paired({{kOther, "Tablet", 5}, {kId, "Laptop", std::nullopt}});
  state->set_request(kId, "Laptop", "123123");

  // Forget: gone from this reply, and the host run is told.
  auto forgot = answer(*state, owner, command::Forget{kOther});
  EXPECT_FALSE(forgot.error);
  ASSERT_EQ(forgot.state.paired.size(), 1u);
  EXPECT_EQ(forgot.state.paired[0].name, "Laptop");
  EXPECT_EQ(rx.try_receive(), RunRequest{RunRequest::Forget{kOther}});
  // Forgetting a device that is not paired changes nothing, and is answered.
  EXPECT_FALSE(answer(*state, owner, command::Forget{"nobody"}).error);
  EXPECT_EQ(state->paired().size(), 1u);
  (void)rx.try_receive();

  // Approving another device leaves the pending request; approving it clears it.
  EXPECT_TRUE(answer(*state, owner, command::Approve{kOther}).state.request);
  EXPECT_FALSE(answer(*state, owner, command::Deny{kId}).state.request);

  // No session: disconnect is answered all the same.
  EXPECT_FALSE(answer(*state, owner, command::Disconnect{}).error);

  // The settings go through the privacy side; its failure is the reply's error.
  std::optional<Settings> changed;
  PrivacyAccess privacy;
  privacy.settings = [&] { return changed.value_or(Settings{}); };
  privacy.change = [&](const Settings& s) -> varo::Status {
    if (s.idle_minutes == 13) return varo::Error("disk full").context("could not write settings.json");
    changed = s;
    return varo::ok();
  };
  state->set_privacy(privacy);
  auto set = answer(*state, owner, command::ChangeSettings{{true, false, 30}});
  EXPECT_FALSE(set.error);
  EXPECT_EQ(set.state.settings, (Settings{true, false, 30}));
  auto failed = answer(*state, owner, command::ChangeSettings{{true, false, 13}});
  EXPECT_EQ(failed.error, "could not write settings.json: disk full");

  answer(*state, owner, command::Quit{});
  answer(*state, owner, command::Restart{});
  EXPECT_EQ(rx.try_receive(), RunRequest{RunRequest::Quit{}});
  EXPECT_EQ(rx.try_receive(), RunRequest{RunRequest::Restart{}});
}

// A host's pipe served on a runtime of the test, in a runtime folder of its own.
struct Served {
  Served() : run_env("VAROPANE_RUN_DIR", dir.path().string()) {
    ::chmod(dir.path().c_str(), 0755);  // callers of another user come in through it
    made = make(true);
    started = start_server(made.state, name, rt.executor());
  }
  TempDir dir;
  ScopedEnv run_env;
  varo::Runtime rt{2, "test-pipe"};
  Made made;
  std::string name = "VaroPaneHost-0123456789abcdef";
  varo::Status started = varo::fail("not started");
};

// What a raw client gets back for the bytes it wrote, until the host closes.
struct Raw {
  std::string answer;
  bool closed = false;
};
Raw raw_ask(const std::string& name, const std::vector<std::string>& writes,
            std::chrono::milliseconds pause = 0ms) {
  Raw out;
  auto attempt = varoplatform::local_socket::connect_once(name);
  auto* fd = std::get_if<varoplatform::process::OwnedFd>(&attempt);
  if (!fd) return out;
  for (const auto& w : writes) {
    if (::send(fd->get(), w.data(), w.size(), MSG_NOSIGNAL) < 0) break;
    std::this_thread::sleep_for(pause);
  }
  timeval limit{10, 0};
  ::setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd->get(), buffer, sizeof buffer, 0);
    if (n == 0) {
      out.closed = true;
      break;
    }
    if (n < 0) {
      out.closed = errno == ECONNRESET;
      break;
    }
    out.answer.append(buffer, size_t(n));
    // Close our end once the reply is in, as a client does.
    if (out.answer.find('\n') != std::string::npos) {
      out.closed = true;
      break;
    }
  }
  return out;
}

TEST(ControlPipe, AnswersOverTheSocketAndRefusesBadLinesWithoutAWord) {
  Served host;
  ASSERT_TRUE(host.started) << host.started.error().text();
  auto socket_file = varoplatform::local_socket::file_path(host.name);
  struct stat st{};
  ASSERT_EQ(::stat(socket_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u) << "an administrator's host is open to every local caller";

  auto first = hosting::ask_host(host.name, command::State{});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->reply.state.host_name, "Study PC");
  EXPECT_TRUE(first->reply.state.may_manage);  // root asks root's host
  EXPECT_EQ(first->line, reply_line(first->reply).substr(0, first->line.size()));

  std::string state_line = "{\"t\":\"state\"}\n";
  std::string long_line = "{\"t\":\"state\"}" + std::string(2047 - 13, ' ') + "\n";
  ASSERT_EQ(long_line.size(), 2048u);
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    bool answered;
  } cases[] = {
      {"2049 bytes without a line feed", {std::string(2049, ' ')}, false},
      {"2048 bytes with the line feed", {long_line}, true},
      {"split over writes", {"{\"t\":", "\"state\"", "}\n"}, true},
      {"two commands", {state_line + "{\"t\":\"quit\"}\n"}, false},
      {"bad JSON", {"{\"t\":\"state\"\n"}, false},
      {"array form", {"[\"state\"]\n"}, false},
      {"capital State", {"{\"t\":\"State\"}\n"}, false},
      {"a second t", {"{\"t\":\"state\",\"t\":\"state\"}\n"}, false},
      {"idle -1", {"{\"t\":\"settings\",\"settings\":{\"idle_minutes\":-1}}\n"}, false},
      {"idle 1.5", {"{\"t\":\"settings\",\"settings\":{\"idle_minutes\":1.5}}\n"}, false},
      {"idle 2^32", {"{\"t\":\"settings\",\"settings\":{\"idle_minutes\":4294967296}}\n"}, false},
      {"closed without a line", {}, false},
  };
  for (const auto& c : cases) {
    auto raw = raw_ask(host.name, c.writes, 20ms);
    EXPECT_TRUE(raw.closed) << c.name;
    if (c.answered) {
      auto reply = read_reply(raw.answer);
      EXPECT_TRUE(reply) << c.name << ": " << raw.answer;
    } else {
      EXPECT_EQ(raw.answer, "") << c.name;
    }
    // The next state is answered as ever.
    EXPECT_TRUE(hosting::ask_host(host.name, command::State{})) << c.name;
  }
  // Nothing reached the host run.
  EXPECT_FALSE(host.made.requests.try_receive());
}

// Seven connections are served at once (eight ends with the listening one).
TEST(ControlPipe, SilentClientsAreCutAndAnEighthWaitsForASlot) {
  Served host;
  ASSERT_TRUE(host.started) << host.started.error().text();
  auto held_at = std::chrono::steady_clock::now();
  std::vector<varoplatform::process::OwnedFd> held;
  for (int i = 0; i < 7; ++i) {
    auto attempt = varoplatform::local_socket::connect_once(host.name);
    ASSERT_TRUE(std::holds_alternative<varoplatform::process::OwnedFd>(attempt)) << i;
    held.push_back(std::move(std::get<varoplatform::process::OwnedFd>(attempt)));
  }
  // The eighth is answered only once a silent one has been cut, 3 seconds after it came.
  auto eighth = hosting::ask_host(host.name, command::State{});
  auto waited = std::chrono::steady_clock::now() - held_at;
  ASSERT_TRUE(eighth) << eighth.error().text();
  EXPECT_GE(waited, 2500ms);
  // Each held one was closed by the host.
  for (auto& fd : held) {
    char c;
    timeval limit{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    EXPECT_EQ(::recv(fd.get(), &c, 1, 0), 0);
  }
}

TEST(ControlPipe, NoHostIsToldAtOnce) {
  TempDir dir;
  ScopedEnv run_env("VAROPANE_RUN_DIR", dir.path().string());
  auto started = std::chrono::steady_clock::now();
  auto r = hosting::ask_host("VaroPaneHost-feedfeedfeedfeed", command::State{});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), testing::StartsWith("the Varo Pane host is not running: "));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "no waiting without a host";
  auto machine = hosting::ask_host("VaroPaneHost", command::State{});
  ASSERT_FALSE(machine);
  EXPECT_EQ(machine.error().text(), "the Varo Pane host is not running: No such file or directory (os error 2)");
}

const std::string kAsker = std::string(VARO_BINARY_DIR) + "/host/control/varo_ask_host";

TEST(ControlPipe, AnotherUsersCallerByTheirSession) {
  ASSERT_TRUE(varo::testkit::have_program("setpriv"));
  Served host;
  ASSERT_TRUE(host.started) << host.started.error().text();
  TempDir machine;
  ::chmod(machine.path().c_str(), 0755);
  ScopedEnv machine_env("VAROPANE_MACHINE_DIR", machine.path().string());
  auto env = "VAROPANE_RUN_DIR='" + host.dir.path().string() + "' VAROPANE_MACHINE_DIR='" + machine.path().string() + "' ";
  host.made.state->set_request(kOther, "Tablet", "999000");
  // A member of the group that may become root is one of the PC's administrators.
  const std::string admins = varo::testkit::run_command("getent group sudo | cut -d: -f3").output;
  struct Case {
    const char* sessions;
    std::string command;
    std::string error;  // empty: none
    bool full;
    std::string groups = "";  // the caller's supplementary groups (setpriv's list)
  } cases[] = {
      // Same session: a full snapshot (without the managing right), no error.
      {R"({"sessions":[{"uid":0,"session":1},{"uid":65534,"session":1}]})", R"({"t":"state"})", "", true},
      // Another session: refused, and nothing is shown.
      {R"({"sessions":[{"uid":0,"session":1},{"uid":65534,"session":2}]})", R"({"t":"state"})",
       "this needs an administrator", false},
      // From the host's session, but not allowed to approve.
      {R"({"sessions":[{"uid":0,"session":1},{"uid":65534,"session":1}]})",
       R"({"t":"approve","device_id":")" + kOther + R"("})", "this needs an administrator", true},
      // An administrator by their group, from another session: the managing right.
      {R"({"sessions":[{"uid":0,"session":1},{"uid":65534,"session":2}]})", R"({"t":"state"})", "", true,
       admins.substr(0, admins.find('\n'))},
  };
  for (const auto& c : cases) {
    {
      std::ofstream out(machine / "sessions.json");
      out << c.sessions;
    }
    ::chmod((machine / "sessions.json").c_str(), 0644);
    const std::string groups = c.groups.empty() ? "--clear-groups" : "--groups " + c.groups;
    auto r = varo::testkit::run_command("setpriv --reuid 65534 --regid 65534 " + groups + " env " + env + kAsker + " " +
                                        host.name + " '" + c.command + "' 2>&1");
    ASSERT_EQ(r.code, 0) << r.output;
    auto reply = read_reply(r.output);
    ASSERT_TRUE(reply) << r.output;
    EXPECT_EQ(reply->error.value_or(""), c.error) << c.sessions;
    EXPECT_EQ(!reply->state.host_name.empty(), c.full) << r.output;
    EXPECT_EQ(reply->state.may_manage, !c.groups.empty()) << c.groups;
    EXPECT_EQ(bool(reply->state.request), !c.groups.empty()) << "only a manager sees the request";
  }
  EXPECT_TRUE(host.made.state->pending_request()) << "the refused approve did nothing";
}

TEST(ControlPipe, ASocketSquattedByAnotherUserIsNotTheHost) {
  // No folder of root's: a per-user name lives in the abstract namespace, where anyone may bind.
  TempDir dir;
  ScopedEnv run_env("VAROPANE_RUN_DIR", dir.path().string());
  std::string name = "VaroPaneHost-5eed5eed5eed5eed";
  std::string address = varoplatform::local_socket::abstract_name(name);
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  ASSERT_LT(address.size() + 1, sizeof where.sun_path);
  std::memcpy(where.sun_path + 1, address.data(), address.size());
  socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + address.size());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The squatter: a process of user 65534 that binds the name first. Only plain system calls
  // after the fork.
  pid_t squatter = ::fork();
  ASSERT_GE(squatter, 0);
  if (squatter == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&where), length) != 0 || ::listen(fd, 8) != 0) ::_exit(2);
    char one = 1;
    (void)!::write(ready[1], &one, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{squatter};
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1) << "the squatter did not bind";
  ::close(ready[0]);
  auto r = hosting::ask_host(name, command::State{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "what answers as the Varo Pane host is not one: it was started by someone else");
  // Once root's host serves the name from its own folder, callers reach it first.
  auto [state, rx] = make(false);
  varo::Runtime rt(1, "test-pipe");
  auto started = start_server(state, name, rt.executor());
  ASSERT_TRUE(started) << started.error().text();
  auto real = hosting::ask_host(name, command::State{});
  ASSERT_TRUE(real) << real.error().text();
  EXPECT_EQ(real->reply.state.host_name, "Study PC");
  // A second host of the same name finds it taken.
  auto [again, rx2] = make(false);
  auto second = start_server(again, name, rt.executor());
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().text(), HasSubstr("the control pipe " + name + " could not be made: "));
}

}  // namespace
}  // namespace varopane::host::control
