// The hosting controller as the window uses it: against a user's own host run as a real
// process (looks, the merge of pending requests, the first look's start, a host that may not be
// managed, the host ending), the pipe name a look asks, and the set-up through the simulated
// administrator start of a real `setup`, in a PID namespace of its own, with and without a
// service manager to install into.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <tuple>

#include "host/control/control.h"
#include "host/setup/hosting.h"
#include "host/setup/placement.h"
#include "platform/core/paths.h"
#include "platform/system/service_manager.h"
#include "host/control/ask_host.h"
#include "service_machine.h"
#include "testkit/systemd.h"
#include "testkit/env.h"
#include "testkit/signal_service.h"
#include "testkit/testkit.h"

namespace varopane::host::hosting {
namespace {

namespace fs = std::filesystem;
namespace elevation = varoplatform::elevation;
using namespace std::chrono_literals;
using testing::HasSubstr;
using varo::testkit::Child;
using varo::testkit::read_file;
using varo::testkit::ScopedEnv;
using varo::testkit::TempDir;
using varo::testkit::wait_until;
using Kind = HostingRequest::Kind;
using Words = std::vector<std::string>;

struct Start {
  fs::path program;
  Words args;
  bool operator==(const Start&) const = default;
  friend void PrintTo(const Start& s, std::ostream* os) { *os << s.program << " " << testing::PrintToString(s.args); }
};

// What the controller did outside itself, with its pipe commands held back while `gate` is shut.
struct Recorder {
  std::mutex mu;
  std::condition_variable opened;
  bool gate_shut = false;
  bool may_not_manage = false;
  std::vector<std::string> commands;  // every command but "state"
  std::vector<Start> starts;
  std::vector<Words> elevated;

  void shut() {
    std::lock_guard lock(mu);
    gate_shut = true;
  }
  void open() {
    {
      std::lock_guard lock(mu);
      gate_shut = false;
    }
    opened.notify_all();
  }
  template <class T>
  T copy(const T& field) {
    std::lock_guard lock(mu);
    return field;
  }
};

class RecordingElevator final : public elevation::Elevator {
 public:
  explicit RecordingElevator(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  varo::Result<elevation::Outcome> start(const fs::path&, const Words& args, bool) override {
    std::lock_guard lock(r_->mu);
    r_->elevated.push_back(args);
    return elevation::Outcome{elevation::Outcome::Kind::Exited, 0};
  }

 private:
  std::shared_ptr<Recorder> r_;
};

HostingWorld recording_world(const std::shared_ptr<Recorder>& r) {
  HostingWorld w;
  w.ask = [r](std::string_view pipe, const control::Command& command) -> varo::Result<control::Answer> {
    if (!control::is_state(command)) {
      std::unique_lock lock(r->mu);
      r->opened.wait(lock, [&] { return !r->gate_shut; });
      r->commands.push_back(control::describe(command));
    }
    auto answer = ask_host(pipe, command);
    if (answer && r->copy(r->may_not_manage)) answer->reply.state.may_manage = false;
    return answer;
  };
  w.start = [r](const fs::path& program, const Words& args, const std::optional<fs::path>&) -> varo::Status {
    std::lock_guard lock(r->mu);
    r->starts.push_back({program, args});
    return varo::ok();
  };
  w.elevator = std::make_shared<RecordingElevator>(r);
  w.own_program = []() -> varo::Result<fs::path> { return fs::path(VAROPANE_PROGRAM); };
  w.is_administrator = [] { return false; };
  w.tray_running = [](const std::string&) { return false; };
  return w;
}

// A user's own host, as `install --user` leaves it: the start at sign-in, the user's program,
// and a host run on the user's state folder.
class UserHostControl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(signal.started());
    fs::create_directories(user_program.parent_path());
    std::ofstream(user_program) << "#!/bin/sh\n";
    ASSERT_TRUE(main::write_start_entry({user_program.string(), "run", "--background"}));
    auto dir = varoplatform::paths::app_data_dir(std::nullopt, "host");
    ASSERT_TRUE(dir);
    auto identity = varoplatform::paths::load_identity(*dir);
    ASSERT_TRUE(identity);
    pipe = control::pipe_name(false, identity->device_id().hex());
    host.emplace(Words{VAROPANE_PROGRAM, "run", "--state", dir->path.string(), "--service", signal.url(), "--source",
                       "test-pattern", "--input", "dry-run", "--no-tray"},
                 home / "host.log", Words{"VAROPANE_RUN_DIR=" + (home / "run").string()});
    // The first look must find it answering, or it would start the user's host itself.
    ASSERT_TRUE(wait_until([&] { return ask_host(pipe, control::command::State{}).ok(); }, 90s))
        << read_file(home / "host.log");
  }

  TempDir home;
  ScopedEnv state{"XDG_STATE_HOME", (home / "state").string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (home / "config").string()};
  ScopedEnv local{"LOCALAPPDATA", (home / "local").string()};
  ScopedEnv run_dir{"VAROPANE_RUN_DIR", (home / "run").string()};
  ScopedEnv no_pipe{"VAROPANE_HOST_PIPE", std::nullopt};
  ScopedEnv no_elevate{"VAROPANE_TEST_ELEVATE", std::nullopt};
  ScopedEnv no_service{"VAROPANE_TEST_NO_SERVICE", std::nullopt};
  fs::path user_program = home / "local" / "varopane" / "varopane";
  varo::testkit::SignalService signal{{varo::testkit::signal_service_binary()}};
  std::string pipe;
  std::optional<Child> host;
};

TEST_F(UserHostControl, LooksMergesAndFollowsTheHostToItsEnd) {
  auto rec = std::make_shared<Recorder>();
  // Named apart, not bound: clang 14 cannot capture a structured binding.
  std::shared_ptr<varoplatform::HostingControl> control;
  std::shared_ptr<HostingShared> shared;
  std::tie(control, shared) = make_hosting_parts(recording_world(rec));
  EXPECT_EQ(control->state().host, HostStatus::Looking);

  // The window's callback: called on changes, never two at once.
  std::atomic<int> inside{0}, overlaps{0}, calls{0};
  control->set_notify([&] {
    if (inside.fetch_add(1) != 0) overlaps++;
    std::this_thread::sleep_for(5ms);  // long enough for a second caller to be seen
    calls++;
    inside.fetch_sub(1);
  });
  control->look(true);
  control->look(true);
  auto running = [&] { return control->state().host == HostStatus::Running; };
  ASSERT_TRUE(wait_until(running, 90s)) << read_file(home / "host.log");
  auto view = *control->state().running;
  EXPECT_TRUE(view.may_manage);
  EXPECT_EQ(control->state().offer, Offer::None) << "a copy named varopane offers nothing";

  // Switches: the same one twice while the first is under way is sent once; a new value
  // replaces the pending one and shows at once.
  rec->shut();
  control->act({Kind::CoverScreens, "", true, 0});
  ASSERT_TRUE(wait_until([&] { return shared->pending().size() == 1 && control->state().running->cover_screens; }));
  control->act({Kind::CoverScreens, "", true, 0});
  control->act({Kind::CoverScreens, "", false, 0});
  EXPECT_FALSE(control->state().running->cover_screens);
  EXPECT_EQ(shared->pending(), (std::vector<HostingRequest>{{Kind::CoverScreens, "", false, 0}}));
  control->act({Kind::IdleMinutes, "", false, 7});
  EXPECT_EQ(control->state().running->idle_minutes, 7u);
  rec->open();
  ASSERT_TRUE(wait_until([&] { return shared->pending().empty(); }, 30s));
  auto settled = [&] {
    auto s = shared->snapshot();
    return s && !s->settings.cover_screens && s->settings.idle_minutes == 7;
  };
  ASSERT_TRUE(wait_until(settled, 30s));
  const Words sent = rec->copy(rec->commands);
  ASSERT_EQ(sent.size(), 3u) << testing::PrintToString(sent);
  EXPECT_EQ(sent[0], "settings cover_screens=true lock_when_ended=false idle_minutes=0");
  EXPECT_EQ(sent[1], "settings cover_screens=false lock_when_ended=false idle_minutes=0");
  // Made over the host's latest settings.
  EXPECT_EQ(sent[2], "settings cover_screens=false lock_when_ended=false idle_minutes=7");

  // A host this user may not manage is changed through the tray, as an administrator.
  {
    std::lock_guard lock(rec->mu);
    rec->may_not_manage = true;
  }
  ASSERT_TRUE(wait_until([&] { return !control->state().running->may_manage; }, 30s));
  control->act({Kind::IdleMinutes, "", false, 0});
  ASSERT_TRUE(wait_until([&] { return !rec->copy(rec->elevated).empty() && shared->pending().empty(); }, 30s));
  EXPECT_EQ(rec->copy(rec->elevated).front(), (Words{"tray", "--idle-minutes", "0", "--pipe", pipe}));

  // The host ends: the start at sign-in and the program are there, so the host is stopped.
  host->stop();
  ASSERT_TRUE(wait_until([&] { return control->state().host == HostStatus::UserHostStopped; }, 30s));
  control->act({Kind::Disconnect, "", false, 0});
  ASSERT_TRUE(wait_until([&] { return control->state().problem.has_value(); }, 30s));
  EXPECT_EQ(*control->state().problem, "the host on this PC is not running");
  control->act({Kind::StartHost, "", false, 0});
  ASSERT_TRUE(wait_until([&] { return control->state().setup.stage == SetupProgress::Stage::Done; }, 30s));
  EXPECT_FALSE(control->state().problem) << "a new request clears the last one's problem";

  // The first look started the tray once, for this user's program and pipe; later looks did not.
  auto starts = rec->copy(rec->starts);
  ASSERT_EQ(starts.size(), 2u) << "the tray, then the installed program";
  EXPECT_EQ(starts[0], (Start{user_program, {"tray", "--pipe", pipe}}));
  EXPECT_EQ(starts[1], (Start{user_program, {}}));
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GE(calls.load(), 4);
  control.reset();
  EXPECT_TRUE(wait_until([&] { return shared->threads.load() == 0; }, 30s)) << "the controller's threads end";
}

TEST_F(UserHostControl, TheFirstLookStartsNothingAsAdministratorOrWhileTheTrayShows) {
  struct Case {
    const char* what;
    bool administrator;
    bool tray_shows;
    size_t starts;
  } cases[] = {{"plain", false, false, 1}, {"administrator", true, false, 0}, {"tray shows", false, true, 0}};
  for (const auto& c : cases) {
    auto rec = std::make_shared<Recorder>();
    auto world = recording_world(rec);
    world.is_administrator = [&c] { return c.administrator; };
    world.tray_running = [&c](const std::string&) { return c.tray_shows; };
    std::shared_ptr<varoplatform::HostingControl> control;
    std::shared_ptr<HostingShared> shared;
    std::tie(control, shared) = make_hosting_parts(world);
    control->look(true);
    ASSERT_TRUE(wait_until([&] { return control->state().host == HostStatus::Running; }, 90s)) << c.what;
    EXPECT_EQ(rec->copy(rec->starts).size(), c.starts) << c.what;
    control.reset();
    ASSERT_TRUE(wait_until([&] { return shared->threads.load() == 0; }, 30s));
  }
  // Without an answer, the user's host is started as its start at sign-in would.
  host->stop();
  auto rec = std::make_shared<Recorder>();
  std::shared_ptr<varoplatform::HostingControl> control;
  std::shared_ptr<HostingShared> shared;
  std::tie(control, shared) = make_hosting_parts(recording_world(rec));
  control->look(true);
  ASSERT_TRUE(wait_until([&] { return control->state().host == HostStatus::UserHostStopped; }, 30s));
  ASSERT_TRUE(wait_until([&] { return !rec->copy(rec->starts).empty(); }, 10s));
  EXPECT_EQ(rec->copy(rec->starts).front(), (Start{user_program, {"run", "--background"}}));
  control.reset();
  EXPECT_TRUE(wait_until([&] { return shared->threads.load() == 0; }, 30s));
}

TEST(HostingLook, ThePipeNameFromTheEnvironment) {
  TempDir home;
  ScopedEnv state("XDG_STATE_HOME", (home / "state").string());
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> name;
  } cases[] = {
      {"VaroPaneHost", "VaroPaneHost"},
      {"VaroPaneHost-ab12-Z", "VaroPaneHost-ab12-Z"},
      {"VaroPaneHost_x", std::nullopt},
      {"VaroPaneHost x", std::nullopt},
      {"OtherHost", std::nullopt},
      {"", std::nullopt},  // ignored: the user has no host identity here
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv pipe("VAROPANE_HOST_PIPE", c.value);
    EXPECT_EQ(look_pipe_name(InstallKind::NotInstalled), c.name) << c.value.value_or("(unset)");
  }
  ScopedEnv pipe("VAROPANE_HOST_PIPE", std::nullopt);
  EXPECT_EQ(look_pipe_name(InstallKind::Service), "VaroPaneHost");
  EXPECT_FALSE(fs::exists(home / "state")) << "a look makes no identity";
}

TEST(SetupLog, TheReasonAFailedSetUpGives) {
  struct Case {
    std::string log;
    std::optional<std::string> reason;
  } cases[] = {
      {"", std::nullopt},
      {"Every running Varo Pane is ended first\nError: the service did not stop\n\n", "the service did not stop"},
      {"Error: first\nmore\nError:  second one  \r\nafter\n", "second one"},
      {"Error:Error: twice\n", "twice"},
      {"Error:\nlast words\n", ""},  // a bare "Error:" line still counts, and says nothing
      {"only this\n", "only this"},
  };
  for (const auto& c : cases) EXPECT_EQ(setup_log_reason(c.log), c.reason) << c.log;
}

TEST(Elevation, TestSwitchesAndThePlainWordRule) {
  auto rec = std::make_shared<Recorder>();
  RecordingElevator elevator(rec);
  using K = elevation::Outcome::Kind;
  {
    ScopedEnv fail("VAROPANE_TEST_ELEVATE", "fail");
    auto r = elevation::run_elevated(elevator, "/p", {"bad word"}, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (elevation::Outcome{K::Exited, 1}));
  }
  {
    ScopedEnv other("VAROPANE_TEST_ELEVATE", "yes");
    EXPECT_EQ(elevation::run_elevated(elevator, "/p", {"setup"}, true)->kind, K::Cancelled);
  }
  {
    ScopedEnv none("VAROPANE_TEST_ELEVATE", "");
    ScopedEnv no_service("VAROPANE_TEST_NO_SERVICE", "1");
    EXPECT_EQ(elevation::run_elevated(elevator, "/p", {"setup"}, true)->kind, K::Cancelled);
  }
  ScopedEnv none("VAROPANE_TEST_ELEVATE", std::nullopt);
  ScopedEnv no_service("VAROPANE_TEST_NO_SERVICE", std::nullopt);
  for (const Words& bad : {Words{"a b"}, Words{"a_b"}, Words{""}, Words{"tray", "--pipe", "x/y"}}) {
    auto r = elevation::run_elevated(elevator, "/p", bad, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "not something to start an administrator's program with");
  }
  EXPECT_TRUE(rec->copy(rec->elevated).empty()) << "nothing was started";
  auto ran = elevation::run_elevated(*elevation::simulated_elevator(), "/bin/sh", {"-c"}, true);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->kind, K::Exited) << "the simulated start runs the program itself";
  EXPECT_EQ(ran->code, 2u) << "sh -c without a command";
}

// The simulated administrator start, in a PID namespace of its own so that the set-up's ending
// of running copies reaches only its own processes.
class NamespacedElevator final : public elevation::Elevator {
 public:
  varo::Result<elevation::Outcome> start(const fs::path& program, const Words& args, bool wait) override {
    starts++;
    // Without a manager: a /run of its own, where systemd's socket is not.
    Words words{"--pid", "--fork", "--mount-proc", "--mount", "--propagation", "private", "/bin/sh", "-c",
                hide_manager ? "mount -t tmpfs tmpfs /run && exec \"$@\"" : "exec \"$@\"", "sh", program.string()};
    words.insert(words.end(), args.begin(), args.end());
    return elevation::simulated_elevator()->start("/usr/bin/unshare", words, wait);
  }
  std::atomic<int> starts{0};
  std::atomic<bool> hide_manager{true};
};

TEST(HostingSetup, ThroughTheSimulatedAdministratorStart) {
  VARO_TEST_INSIDE_SYSTEMD({});
  test::ServiceMachine machine;
  const TempDir& dir = machine.dir;
  ScopedEnv share("VAROPANE_SHARE_DIR", (dir / "share").string());
  ScopedEnv home("HOME", (dir / "home").string());
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
  ScopedEnv none("VAROPANE_TEST_ELEVATE", std::nullopt);
  ScopedEnv no_service("VAROPANE_TEST_NO_SERVICE", std::nullopt);
  auto rec = std::make_shared<Recorder>();
  auto world = recording_world(rec);
  auto elevator = std::make_shared<NamespacedElevator>();
  world.elevator = elevator;
  std::shared_ptr<varoplatform::HostingControl> control;
  std::shared_ptr<HostingShared> shared;
  std::tie(control, shared) = make_hosting_parts(world);
  using Stage = SetupProgress::Stage;
  auto stage = [&] { return control->state().setup.stage; };
  auto ended = [&] { return stage() != Stage::Installing && stage() != Stage::Idle; };

  // No service manager: the install fails, and the window shows the log's last "Error:" line.
  control->act({Kind::InstallService, "", false, 0});
  EXPECT_EQ(stage(), Stage::Installing);
  control->act({Kind::InstallService, "", false, 0});  // dropped while one runs
  ASSERT_TRUE(wait_until(ended, 90s));
  const std::string log = read_file(dir / "program" / "setup.log");
  ASSERT_EQ(stage(), Stage::Failed) << log;
  EXPECT_THAT(log, HasSubstr("Error: " + control->state().setup.detail + "\n"));
  EXPECT_THAT(control->state().setup.detail, testing::StartsWith("could not reach the service manager"));
  EXPECT_EQ(elevator->starts.load(), 1);

  // The test switches: a failure that says nothing, and a declined prompt.
  fs::remove(dir / "program" / "setup.log");
  {
    ScopedEnv fail("VAROPANE_TEST_ELEVATE", "fail");
    control->act({Kind::InstallService, "", false, 0});
    ASSERT_TRUE(wait_until(ended, 30s));
    EXPECT_EQ(control->state().setup, (SetupProgress{Stage::Failed, "the installer ended with code 1, and said nothing"}));
  }
  {
    ScopedEnv declined("VAROPANE_TEST_ELEVATE", "no");
    control->act({Kind::InstallService, "", false, 0});
    ASSERT_TRUE(wait_until(ended, 30s));
    EXPECT_EQ(stage(), Stage::Cancelled);
  }

  // With the manager: installed, the start at sign-in removed, the installed program opened.
  varo::testkit::SignalService signal({varo::testkit::signal_service_binary()});
  ASSERT_TRUE(signal.started());
  ASSERT_TRUE(machine.start_manager());
  elevator->hide_manager = false;
  // A service installed by hand before, whose options the set-up keeps.
  ASSERT_TRUE(varoplatform::service::install(varoplatform::service::command_line(
                                                 VAROPANE_PROGRAM, {"service", "--service", signal.url(), "--source",
                                                                    "test-pattern", "--input", "dry-run", "--no-tray"}))
                  .ok());
  ASSERT_TRUE(main::write_start_entry({"/somewhere/varopane", "run", "--background"}));
  control->act({Kind::InstallService, "", false, 0});
  ASSERT_TRUE(wait_until(ended, 120s)) << read_file(dir / "program" / "setup.log");
  EXPECT_EQ(stage(), Stage::Done) << control->state().setup.detail << "\n" << read_file(dir / "program" / "setup.log");
  EXPECT_FALSE(main::read_start_entry());
  auto starts = rec->copy(rec->starts);
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts.back(), (Start{dir / "program" / "varopane", {}}));
  EXPECT_TRUE(wait_until(test::ServiceMachine::host_answers, 90s))
      << read_file(dir / "program" / "state" / "host" / "host.log");
  const int before = elevator->starts.load();
  control->act({Kind::InstallService, "", false, 0});
  EXPECT_EQ(stage(), Stage::Done) << "a window that opened the installed program does not set up again";
  (void)varoplatform::service::remove();
  EXPECT_EQ(elevator->starts.load(), before);
}

}  // namespace
}  // namespace varopane::host::hosting
