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

TEST(PlaybackTopUp, SoundIsWrittenWholeAndSilenceOnlyUpToTheLeastQueued) {
  struct Case {
    const char* what;
    std::size_t queued, sound, block, least;  // frames, samples, samples, frames
    std::size_t written;                      // samples
  };
  const Case cases[] = {
      {"quiet, the stream low: silence up to the least", 100, 0, 1000, 480, 2 * 380},
      {"quiet, the stream at the least: nothing", 480, 0, 1000, 480, 0},
      {"quiet, the stream above it: nothing", 900, 0, 1000, 480, 0},
      {"sound that keeps the least: the sound alone", 400, 400, 1000, 480, 400},
      {"a little sound: the sound, then silence up to the least", 100, 200, 2000, 480, 200 + 2 * 280},
      {"silence never past the block", 0, 0, 300, 480, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(varoaudio::samples_to_write(c.queued, c.sound, c.block, c.least), c.written);
  }
  EXPECT_EQ(varoaudio::frames_to_top_up(100, 4800, 1440), 1340u);
  EXPECT_EQ(varoaudio::frames_to_top_up(1500, 4800, 1440), 0u);
  EXPECT_EQ(varoaudio::frames_to_top_up(100, 1000, 1440), 900u);
}
