// Keep-awake and sleep notices on the simulated power API: the execution state follows the
// session count, one keep-awake thread a process, suspend held back 300 ms, resumes at once.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>

#include "base/log.h"
#include "host/desktop/power.h"
#include "testkit/env.h"
#include "testkit/testkit.h"

namespace varopane::host::power {
namespace {

using namespace std::chrono_literals;
using varo::testkit::wait_until;
using varoplatform::kDisplayRequired;
using varoplatform::kSystemRequired;
using varoplatform::SimPowerApi;

// Reads the name of each thread of this process from /proc. A thread that ends during the walk has
// no file to read and is not counted, and if the folder cannot be opened the result is 0.
int threads_named(const std::string& name) {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (dirent* e = dir ? ::readdir(dir) : nullptr) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  if (dir) ::closedir(dir);
  return n;
}

TEST(KeepAwake, TheStateFollowsTheSessions) {
  auto api = std::make_shared<SimPowerApi>();
  Marks marks;
  KeepAwake awake(api, marks);
  // The first state must be in before a session starts; otherwise the thread might see the session
  // at once and never record the state without one.
  ASSERT_TRUE(wait_until([&] { return api->states() == std::vector<uint32_t>{kSystemRequired}; }, 5s));
  // As sessions count themselves in and out.
  auto session = [&](int change) {
    // The count changes before the poke, so the thread that wakes reads the new number.
    marks.watching_clients.fetch_add(change);
    awake.poke();
  };
  session(+1);
  ASSERT_TRUE(wait_until([&] { return api->states().back() == kDisplayRequired; }, 5s));
  session(+1);
  session(-1);
  // The thread sets its state again after a poke even if it is the same. The two pokes may be
  // taken as one, so at least three states are expected, not exactly four.
  ASSERT_TRUE(wait_until([&] { return api->states().size() >= 3; }, 5s));
  // Gives a wrong late change time to show before the last state is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(api->states().back(), kDisplayRequired) << "one of two sessions is still in progress";
  session(-1);
  // The size is checked along with the last state, so the return to the system state has to be a
  // fresh entry after the three before it.
  ASSERT_TRUE(wait_until([&] { return api->states().back() == kSystemRequired && api->states().size() >= 4; }, 5s));
  for (uint32_t s : api->states()) EXPECT_TRUE(s == kSystemRequired || s == kDisplayRequired);
}

TEST(KeepAwake, ARefusedStateWarnsAndTheThreadGoesOn) {
  auto api = std::make_shared<SimPowerApi>();
  api->refuse_states(true);
  Marks marks;
  // The capture starts before the thread does, so its first warning cannot be missed.
  varo::log::Capture log;
  KeepAwake awake(api, marks);
  ASSERT_TRUE(wait_until([&] { return log.has("power: the system refused to keep the PC awake"); }, 5s));
  api->refuse_states(false);
  awake.poke();
  // A refused state is not recorded, so the list holds exactly the one set after the poke. That
  // also proves the thread outlived the refusal.
  ASSERT_TRUE(wait_until([&] { return api->states() == std::vector<uint32_t>{kSystemRequired}; }, 5s));
}

TEST(KeepAwake, OneThreadAProcess) {
  auto first = std::make_shared<SimPowerApi>();
  auto second = std::make_shared<SimPowerApi>();
  // Two threads race for the first start and either may win, so the checks below add up the states
  // of both APIs. The later call must find the thread already running.
  std::thread a([&] { start_keep_awake(first); });
  std::thread b([&] { start_keep_awake(second); });
  a.join();
  b.join();
  start_keep_awake(second);
  ASSERT_TRUE(wait_until([&] { return first->states().size() + second->states().size() == 1; }, 5s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(first->states().size() + second->states().size(), 1u);
  // The kernel keeps at most 15 characters of a thread's name; this one has 14, so it compares
  // whole.
  EXPECT_EQ(threads_named("varopane-awake"), 1);
}

TEST(SleepNotices, SuspendIsHeldBackAndResumesComeAtOnce) {
  SimPowerApi api;
  std::vector<bool> told;
  std::mutex mu;
  watch_sleep(api, [&](bool asleep) {
    std::lock_guard lock(mu);
    told.push_back(asleep);
  });
  // Times how long raise takes to return, which is how long the watcher holds the system back. A
  // true answer shows that a watcher was there to receive the event.
  auto timed = [&](uint32_t event) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(api.raise(event));
    return std::chrono::steady_clock::now() - start;
  };
  EXPECT_GE(timed(varoplatform::kSuspending), 300ms);
  EXPECT_LT(timed(varoplatform::kResumedByUser), 300ms);
  EXPECT_LT(timed(varoplatform::kResumedAutomatically), 300ms);
  // The event reaches the watcher but is neither sleep nor resume, so the list below has three
  // entries for four events.
  timed(10);  // a power source change
  std::lock_guard lock(mu);
  EXPECT_EQ(told, (std::vector<bool>{true, false, false}));
}

TEST(SleepNotices, WithoutThemOneWarning) {
  SimPowerApi api;
  // This text has to appear in the warning, in brackets, so that the log names the cause.
  api.refuse_watching("logind does not answer: No such file or directory");
  varo::log::Capture log;
  watch_sleep(api, [](bool) { ADD_FAILURE() << "no notice comes"; });
  EXPECT_EQ(log.count("power: no word from the system before it sleeps (logind does not answer: No such file or "
                      "directory): the room stays online about a minute after the PC sleeps"),
            1u);
  // The refused watch left nobody registered, so the event is delivered to no one and the callback
  // stays uncalled.
  EXPECT_FALSE(api.raise(varoplatform::kSuspending));
}

}  // namespace
}  // namespace varopane::host::power

namespace varopane::host::power {
namespace {

TEST(KeepAwake, WithoutLogindNothingClaimsThePcIsKeptAwake) {
  // No system bus where this one points: the stand-in refuses every state and every notice.
  varo::testkit::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/varo-no-bus");
  // The bus address is replaced before the API is made and used, so a real logind on the test
  // machine cannot answer.
  auto api = system_power();
  ASSERT_TRUE(api);
  EXPECT_FALSE(api->set_execution_state(kSystemRequired));
  EXPECT_FALSE(api->set_execution_state(kDisplayRequired));
  auto watched = api->watch_suspend([](uint32_t) {});
  // An assertion, not an expectation, because the next line reads the error and there is one only
  // when the watch failed.
  ASSERT_FALSE(watched.ok());
  EXPECT_NE(watched.error().text().find("logind does not answer"), std::string::npos) << watched.error().text();
}

}  // namespace
}  // namespace varopane::host::power
