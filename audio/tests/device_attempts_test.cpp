// The sound threads' attempt loop: one warning for a run of failures, a new run after a clean
// end warns again, and a stop cuts the pause short.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/device_attempts.h"

namespace varoaudio {
namespace {

using namespace std::chrono_literals;

TEST(DeviceAttempts, WarnsOncePerRunOfFailures) {
  // fail fail ok fail fail, then stop.
  std::vector<bool> script = {false, false, true, false, false};
  std::stop_source stop;
  size_t turn = 0;
  std::vector<std::string> warnings;
  run_device_attempts(
      stop.get_token(),
      [&]() -> varo::Status {
        size_t i = turn++;
        if (i + 1 >= script.size()) stop.request_stop();
        if (script[i]) return varo::ok();
        return varo::fail("failure " + std::to_string(i));
      },
      [&](const varo::Error& e) { warnings.push_back(e.text()); }, 1ms);
  EXPECT_EQ(turn, script.size());
  EXPECT_EQ(warnings, (std::vector<std::string>{"failure 0", "failure 3"}));
}

TEST(DeviceAttempts, AStopCutsThePauseShort) {
  std::stop_source stop;
  auto started = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  int attempts = 0;
  run_device_attempts(
      stop.get_token(),
      [&]() -> varo::Status {
        ++attempts;
        return varo::fail("no device");
      },
      [](const varo::Error&) {}, 60s);
  stopper.join();
  EXPECT_EQ(attempts, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_FALSE(pause_unless_stopped(stop.get_token(), 60s));
}

}  // namespace
}  // namespace varoaudio

TEST(PlaybackTopUp, UpTo40msAndNeverPastTheStreamsBuffer) {
  EXPECT_EQ(varoaudio::frames_to_top_up(100, 4800, 1920), 1820u);
  EXPECT_EQ(varoaudio::frames_to_top_up(2000, 4800, 1920), 0u);  // more queued than the most: none
  EXPECT_EQ(varoaudio::frames_to_top_up(100, 1000, 1920), 900u);  // a small stream's own buffer
}
