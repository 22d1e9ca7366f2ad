// The service loop on a virtual clock: restarts spaced 4, 8, 16, 32, 60, 60 s while hosts keep
// failing and at once after a long run; a console that moves ends the host and starts one in
// the new session, a sign-in screen's too, and a screen without a session is waited for with
// one word; the tray icon is tried six times a sign-in and uses the linked token.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "base/log.h"
#include "host/setup/service_loop.h"

namespace varopane::host_service {
namespace {

using namespace std::chrono_literals;
using varoplatform::sessions::Rights;
using SignIn = varoplatform::sessions::SignedIn;
using SessionId = varoplatform::sessions::SessionId;

// A standard user signed in with that logon.
SignIn user(uint32_t uid, uint64_t logon) { return SignIn{{uid, Rights::standard}, logon, std::nullopt, ":0"}; }
// An administrator signed in with full rights, whose reduced rights are the account `linked`.
SignIn administrator(uint32_t uid, uint64_t logon, uint32_t linked) {
  return SignIn{{uid, Rights::full}, logon, varoplatform::sessions::Account{linked, Rights::limited}, ":0"};
}

class FakeMachine final : public ServiceMachine {
 public:
  explicit FakeMachine(varo::VirtualClock& clock) : clock_(clock) {}

  std::optional<SessionId> console_session() override { return console; }
  std::optional<SignIn> signed_in(const SessionId& session) override {
    auto it = sign_ins.find(session);
    return it == sign_ins.end() ? std::nullopt : std::optional<SignIn>(it->second);
  }
  varo::Status start_host(const SessionId& session) override {
    starts.push_back(seconds());
    if (host_start_fails) return varo::fail("no token");
    host_session = session;
    host_alive = true;
    host_dies_at = clock_.now() + host_lives;
    return varo::ok();
  }
  bool host_ended() override {
    if (host_alive && clock_.now() >= host_dies_at) host_alive = false;
    return !host_alive;
  }
  void end_host() override {
    ended.push_back(host_session);
    host_alive = false;
  }
  varo::Status start_tray(const SessionId&, const SignIn&, uint32_t uid) override {
    tray_uids.push_back(uid);
    if (tray_fails) return varo::fail("no environment for that user");
    return varo::ok();
  }
  void end_tray() override { ++trays_ended; }
  void wait(std::chrono::milliseconds limit, bool) override { clock_.advance(limit); }

  int64_t seconds() const { return std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - t0).count(); }

  std::optional<SessionId> console = "1";
  std::map<SessionId, SignIn> sign_ins;
  varo::Clock::duration host_lives = 1s;
  bool host_start_fails = false;
  bool tray_fails = false;
  std::vector<int64_t> starts;
  std::vector<SessionId> ended;
  std::vector<uint32_t> tray_uids;
  int trays_ended = 0;
  bool host_alive = false;
  SessionId host_session;

 private:
  varo::VirtualClock& clock_;
  varo::Clock::time_point host_dies_at{};
  varo::Clock::time_point t0 = clock_.now();
};

struct Rig {
  varo::VirtualClock clock;
  FakeMachine machine{clock};
  ServiceLoop loop{machine, clock, true};
  // Passes as the service runs them, one a second, for `span` of virtual time.
  void run_for(std::chrono::seconds span) {
    auto end = clock.now() + span;
    while (clock.now() < end) {
      loop.pass();
      machine.wait(ServiceLoop::kWakeInterval, loop.host_running());
    }
  }
};

std::vector<int64_t> gaps(const std::vector<int64_t>& starts) {
  std::vector<int64_t> out;
  for (size_t i = 1; i < starts.size(); ++i) out.push_back(starts[i] - starts[i - 1]);
  return out;
}

TEST(ServiceLoop, FailingHostsComeBackLaterEachTimeAndALongRunResetsTheDelay) {
  for (bool start_fails : {false, true}) {
    SCOPED_TRACE(start_fails ? "the start itself fails" : "the host exits a second after each start");
    Rig rig;
    rig.machine.host_start_fails = start_fails;
    rig.run_for(190s);
    EXPECT_EQ(gaps(rig.machine.starts), (std::vector<int64_t>{4, 8, 16, 32, 60, 60}));
  }
  Rig rig;
  rig.run_for(130s);  // starts at 0, 4, 12, 28, 60, 120
  rig.machine.host_lives = 70s;
  rig.run_for(61s);   // the host started at 180 s runs 70 s
  rig.machine.host_lives = 1s;
  rig.run_for(80s);
  auto g = gaps(rig.machine.starts);
  ASSERT_GE(g.size(), 8u);
  EXPECT_EQ(g[5], 60);
  EXPECT_EQ(g[6], 70) << "after the long run the host comes back in the pass that sees it end";
  EXPECT_EQ(g[7], 4) << "and the delay grows again from the start";
}

TEST(ServiceLoop, AMovedConsoleEndsTheHostAndStartsOneThere) {
  Rig rig;
  rig.machine.host_lives = 1h;
  rig.run_for(10s);
  ASSERT_EQ(rig.machine.starts.size(), 1u);
  varo::log::Capture log;
  rig.machine.console = "2";
  rig.run_for(1s);
  EXPECT_EQ(rig.machine.ended, std::vector<SessionId>{"1"});
  EXPECT_TRUE(log.has("service: ending the host in session 1: the console is another session's now"));
  ASSERT_EQ(rig.machine.starts.size(), 2u) << "started in the same pass";
  EXPECT_EQ(rig.machine.host_session, "2");
  // No session at the console: the host goes, none comes until one attaches, and the wait is
  // told once.
  const std::string waiting =
      "service: no graphical session has this PC's screen: the host starts when a sign-in screen or someone's "
      "session shows there";
  rig.machine.console.reset();
  rig.run_for(30s);
  EXPECT_EQ(rig.machine.ended, (std::vector<SessionId>{"1", "2"}));
  EXPECT_EQ(rig.machine.starts.size(), 2u);
  EXPECT_EQ(log.count(waiting), 1u);
  // A sign-in screen ("c1", nobody signed in): a host there, and no icon for anyone.
  rig.machine.console = "c1";
  rig.run_for(20s);
  EXPECT_EQ(rig.machine.starts.size(), 3u);
  EXPECT_EQ(rig.machine.host_session, "c1");
  EXPECT_TRUE(log.has("service: started the host in session c1"));
  EXPECT_TRUE(rig.machine.tray_uids.empty());
  // The screen left again: told again.
  rig.machine.console.reset();
  rig.run_for(5s);
  EXPECT_EQ(log.count(waiting), 2u);
}

TEST(ServiceLoop, TheTrayIsTriedSixTimesASignInAndANewSignInTriesAgain) {
  Rig rig;
  rig.machine.host_lives = 1h;
  rig.machine.tray_fails = true;
  rig.machine.sign_ins["1"] = user(1000, 7);
  varo::log::Capture log;
  rig.run_for(120s);
  EXPECT_EQ(rig.machine.tray_uids.size(), 6u);
  EXPECT_EQ(log.count("service: could not start the tray icon in session 1: no environment for that user; "
                      "trying again"),
            5u);
  EXPECT_EQ(log.count("service: could not start the tray icon in session 1: no environment for that user; "
                      "no icon until the next sign-in (or `varopane tray`)"),
            1u);
  // Signing out and in again: a new logon, six more tries; success ends the tries.
  rig.machine.sign_ins["1"].logon_id = 8;
  rig.machine.tray_fails = false;
  rig.run_for(60s);
  EXPECT_EQ(rig.machine.tray_uids.size(), 7u);
  EXPECT_TRUE(log.has("service: started the tray icon for who is signed in at session 1"));
  // An administrator's full token: the icon gets the linked one.
  rig.machine.sign_ins["1"] = administrator(0, 9, 1001);
  rig.run_for(5s);
  ASSERT_EQ(rig.machine.tray_uids.size(), 8u);
  EXPECT_EQ(rig.machine.tray_uids.back(), 1001u);
  // Signed out, then the same sign-in seen again: no second icon.
  rig.machine.sign_ins.clear();
  rig.run_for(10s);
  rig.machine.sign_ins["1"] = administrator(0, 9, 1001);
  rig.run_for(30s);
  EXPECT_EQ(rig.machine.tray_uids.size(), 8u) << "one icon a sign-in";
}

TEST(ServiceLoop, FullRightsWithoutALinkedAccountGetNoIcon) {
  // Root signed in at the screen: no account without those rights, so no icon with them.
  Rig rig;
  rig.machine.host_lives = 1h;
  rig.machine.sign_ins["1"] = SignIn{{0, Rights::full}, 7, std::nullopt, ":0"};
  varo::log::Capture log;
  rig.run_for(40s);
  EXPECT_TRUE(rig.machine.tray_uids.empty());
  EXPECT_EQ(log.count("service: could not start the tray icon in session 1: no token without administrator rights "
                      "for that user: no other token for that user; trying again"),
            5u);
}

TEST(ServiceLoop, StopsEndTheHostAndTheTrayOnlyFromTheConsole) {
  for (bool from_console : {false, true}) {
    SCOPED_TRACE(from_console ? "console stop" : "stop from the manager");
    Rig rig;
    rig.machine.host_lives = 1h;
    rig.machine.sign_ins["1"] = user(1000, 7);
    rig.run_for(3s);
    varo::log::Capture log;
    rig.loop.stop(from_console);
    EXPECT_EQ(rig.machine.ended, std::vector<SessionId>{"1"});
    EXPECT_TRUE(log.has("service: ending the host in session 1: the service is stopping"));
    EXPECT_TRUE(log.has("service: stopped"));
    EXPECT_EQ(rig.machine.trays_ended, from_console ? 1 : 0);
  }
}

TEST(ServiceLoop, WithoutTheTraySwitchNoIconIsTried) {
  varo::VirtualClock clock;
  FakeMachine machine{clock};
  machine.host_lives = 1h;
  machine.sign_ins["1"] = user(1000, 7);
  ServiceLoop loop{machine, clock, false};
  for (int i = 0; i < 10; ++i) {
    loop.pass();
    machine.wait(1s, true);
  }
  EXPECT_EQ(machine.starts.size(), 1u);
  EXPECT_TRUE(machine.tray_uids.empty());
}

}  // namespace
}  // namespace varopane::host_service
