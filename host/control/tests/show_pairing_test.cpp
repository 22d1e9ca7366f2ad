// The service's host shows the pairing pane to the administrator at the screen of the simulated
// machine: its sessions and values decide, and the pane is a real process started as that user.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "host/control/control.h"
#include "host/session/session.h"
#include "host/control/show_pairing.h"
#include "platform/system/machine_folder.h"
#include "platform/system/user_process.h"
#include "testkit/env.h"
#include "testkit/testkit.h"

namespace varopane::host::control {
namespace {

using varo::testkit::ScopedEnv;
using varo::testkit::TempDir;

std::shared_ptr<ControlState> host_state(bool as_service) {
  ControlState::Facts facts{"Study PC", std::string(64, 'a'), "https://signal.example", "test-pattern", "dry-run",
                            "", as_service};
  return ControlState::create(facts, nullptr, std::make_shared<SessionSlot>(), nullptr, true).first;
}

// The simulated machine, and a pane program that notes who it runs as, where it shows and what
// it was asked, then stays until told to end (a minute at most).
struct Machine {
  TempDir dir, out;
  ScopedEnv env{"VAROPANE_MACHINE_DIR", dir.path().string()};
  std::shared_ptr<varoplatform::SimMachineValues> values = std::make_shared<varoplatform::SimMachineValues>();
  std::filesystem::path pane = dir / "pane.sh";

  Machine() {
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(out.path().c_str(), 0777);
    std::ofstream script(pane);
    script << "#!/bin/sh\necho \"$(id -u) $(id -g) $DISPLAY $*\" >> " << (out / "started").string() << "\n"
           << "i=0\nwhile [ ! -e " << (out / "end").string() << " ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n";
    script.close();
    ::chmod(pane.c_str(), 0755);
  }
  ~Machine() { end_panes(); }
  void sessions(const std::string& text) const { std::ofstream(dir / "sessions.json") << text; }
  void end_panes() const { std::ofstream(out / "end") << ""; }
  std::vector<std::string> started() const {
    std::ifstream in(out / "started");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  PaneStart start() const { return {pane, values}; }
};

TEST(ShowPairing, RefusedWithoutAStart) {
  struct Case {
    bool as_service;
    const char* sessions;
    std::optional<uint32_t> consent;
    std::string error;
  } cases[] = {
      {false, R"({"console":1,"sessions":[{"uid":0,"session":1}],"signed_in":[{"session":1,"uid":65534,"token":"full"}]})",
       std::nullopt, "this host is not the service's"},
      // The screen is another session's, or nobody's.
      {true, R"({"console":2,"sessions":[{"uid":0,"session":1}],"signed_in":[{"session":2,"uid":65534,"token":"full"}]})",
       std::nullopt, "this host is not at the PC's screen"},
      {true, R"({"sessions":[{"uid":0,"session":1}],"signed_in":[{"session":1,"uid":65534,"token":"full"}]})",
       std::nullopt, "this host is not at the PC's screen"},
      // A password prompt on raising rights is found before anyone signed in is looked at.
      {true, R"({"console":1,"sessions":[{"uid":0,"session":1}]})", 3u,
       "the system asks for an administrator's password here"},
      {true, R"({"console":1,"sessions":[{"uid":0,"session":1}],"signed_in":[{"session":1,"uid":65534,"token":"full"}]})",
       1u, "the system asks for an administrator's password here"},
      {true, R"({"console":1,"sessions":[{"uid":0,"session":1}]})", 5u,
       "nobody is signed in: no user is signed in to session 1"},
      // A standard user, and administrators whose full rights cannot be had.
      {true, R"({"console":1,"sessions":[{"uid":0,"session":1}],"signed_in":[{"session":1,"uid":65534}]})", 2u,
       "whoever is signed in has no administrator's rights to put in force"},
      {true, R"({"console":1,"sessions":[{"uid":0,"session":1}],"signed_in":[{"session":1,"uid":65534,"token":"limited"}]})",
       std::nullopt, "no other token for that user"},
      {true,
       R"({"console":1,"sessions":[{"uid":0,"session":1}],"signed_in":[{"session":1,"uid":65534,"token":"limited","linked":{"uid":0}}]})",
       std::nullopt, "that user's other token has no administrator's rights"},
      // An account the system does not know has no environment to start in.
      {true, R"({"console":1,"sessions":[{"uid":0,"session":1}],"signed_in":[{"session":1,"uid":3999999,"token":"full"}]})",
       std::nullopt, "no environment for that user: no user with id 3999999"},
  };
  for (const auto& c : cases) {
    Machine machine;
    machine.sessions(c.sessions);
    machine.values->set(varoplatform::kSystemPoliciesKey, varoplatform::kConsentPromptBehaviorAdmin, c.consent);
    PaneSlot slot;
    auto shown = show_pairing(*host_state(c.as_service), slot, machine.start());
    ASSERT_FALSE(shown) << c.sessions;
    EXPECT_EQ(shown.error().text(), c.error) << c.sessions;
    EXPECT_FALSE(slot.pane) << c.sessions;
    EXPECT_FALSE(std::filesystem::exists(machine.out / "started")) << c.sessions;
  }
}

TEST(ShowPairing, OnePaneAsTheSignedInAdministrator) {
  struct Case {
    const char* sessions;
    std::string started;  // the pane's uid, gid, display and words
  } cases[] = {
      {R"({"console":1,"sessions":[{"uid":0,"session":1}],"signed_in":[{"session":1,"uid":65534,"logon":7,"token":"full","display":":42"}]})",
       "65534 65534 :42 tray --pairing --pipe VaroPaneHost"},
      // Signed in with reduced rights: the pane runs as their full account, at their screen.
      {R"({"console":1,"sessions":[{"uid":0,"session":1}],"signed_in":[{"session":1,"uid":4000001,"token":"limited","linked":{"uid":65534,"token":"full"},"display":":7"}]})",
       "65534 65534 :7 tray --pairing --pipe VaroPaneHost"},
  };
  for (const auto& c : cases) {
    Machine machine;
    machine.sessions(c.sessions);
    machine.values->set(varoplatform::kSystemPoliciesKey, varoplatform::kConsentPromptBehaviorAdmin, 5);
    auto state = host_state(true);
    PaneSlot slot;
    auto shown = show_pairing(*state, slot, machine.start());
    ASSERT_TRUE(shown) << shown.error().text();
    ASSERT_TRUE(varo::testkit::wait_until([&] { return machine.started().size() == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(machine.started()[0], c.started);

    // While it runs, asking again is answered without a second pane.
    ASSERT_TRUE(show_pairing(*state, slot, machine.start()));
    ASSERT_TRUE(slot.pane);
    EXPECT_FALSE(varoplatform::process::has_ended(*slot.pane));

    // Once it ended, the next ask starts a new one.
    machine.end_panes();
    ASSERT_TRUE(varo::testkit::wait_until([&] { return varoplatform::process::has_ended(*slot.pane); },
                                          std::chrono::seconds(30)));
    ASSERT_TRUE(show_pairing(*state, slot, machine.start()));
    ASSERT_TRUE(varo::testkit::wait_until([&] { return varoplatform::process::has_ended(*slot.pane); },
                                          std::chrono::seconds(30)));
    EXPECT_EQ(machine.started().size(), 2u) << "one pane for the two asks while it ran, one after";
  }
}

}  // namespace
}  // namespace varopane::host::control
