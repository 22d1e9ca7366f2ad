// The client's speaker and microphone threads: on simulated devices (what reaches the device,
// one speaker thread after two starts, no thread without a microphone) and on a private
// PulseAudio daemon (the speaker follows a new default sink without a warning; a sink's monitor
// is no microphone).
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "base/log.h"
#include "client/devices/speaker.h"
#include "platform/sound/sim_sound.h"
#include "testkit/pulse_daemon.h"

namespace varopane::client::sound {
namespace {

using namespace std::chrono_literals;
using varo::testkit::wait_until;
using varoplatform::sound::Flow;
using varoplatform::sound::SimSoundWorld;

std::shared_ptr<SimSoundWorld> client_world() {
  auto w = SimSoundWorld::make();
  w->add_device(Flow::playback, {"speakers", "Speakers"});
  w->add_device(Flow::playback, {"headphones", "Headphones"});
  w->add_device(Flow::microphone, {"mic", "Microphone"});
  w->add_device(Flow::microphone, {"headset", "Headset Microphone"});
  w->set_default(Flow::playback, "speakers");
  w->set_default(Flow::microphone, "mic");
  return w;
}

TEST(ClientSpeaker, PlaysTheSourceAndOneThreadRunsAfterTwoStarts) {
  varo::log::Capture log;
  auto w = client_world();
  auto speaker = new_speaker(w->backend());
  EXPECT_FALSE(speaker->playing());
  std::atomic<int16_t> level{1000};
  auto source = [&](std::span<int16_t> block) {
    std::fill(block.begin(), block.end(), level.load());
    return block.size();
  };
  ASSERT_TRUE(speaker->start(source));
  ASSERT_TRUE(wait_until([&] { return w->played("speakers").size() >= 9600; }));
  // 10 ms play at each turn of the loop: the writes only top the queue up to 40 ms.
  EXPECT_EQ(w->most_queued_frames("speakers"), 1920u);

  level = 2000;
  ASSERT_TRUE(speaker->start(source));
  ASSERT_TRUE(wait_until([&] { return w->open_streams("speakers") == 1; }));
  EXPECT_EQ(w->connections(), 1) << "one speaker thread";
  ASSERT_TRUE(wait_until([&] { return w->played("speakers").back() == 2000; }));
  EXPECT_EQ(log.count("sound: playing the host's sound"), 2u);
  speaker->stop();
  EXPECT_FALSE(speaker->playing());
  EXPECT_EQ(w->open_streams("speakers"), 0);

  // The new default device takes over within about 2 s, without a warning.
  ASSERT_TRUE(speaker->start(source));
  ASSERT_TRUE(wait_until([&] { return w->open_streams("speakers") == 1; }));
  w->set_default(Flow::playback, "headphones");
  ASSERT_TRUE(wait_until([&] { return w->open_streams("headphones") == 1 && w->open_streams("speakers") == 0; }, 5s));
  EXPECT_EQ(log.count("sound: cannot play"), 0u);
}

TEST(ClientMicrophone, RecordsMonoAndWithoutAMicrophoneStartsNothing) {
  auto w = client_world();
  std::mutex mu;
  std::vector<int16_t> heard;
  auto sink = [&](std::span<const int16_t> mono) {
    std::lock_guard lock(mu);
    heard.insert(heard.end(), mono.begin(), mono.end());
  };
  auto recording = start_microphone_recording(sink, w->backend());
  ASSERT_TRUE(recording) << recording.error().text();
  EXPECT_TRUE((*recording)->running());
  ASSERT_TRUE(wait_until([&] { return w->open_streams("mic") == 1; }));
  w->feed("mic", {100, 300, -5, -6, 7});  // the odd last sample is no whole frame
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mu);
    return heard.size() == 2;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(heard, (std::vector<int16_t>{200, -5}));
  }
  w->set_default(Flow::microphone, "headset");
  ASSERT_TRUE(wait_until([&] { return w->open_streams("headset") == 1 && w->open_streams("mic") == 0; }, 5s));
  recording->reset();
  EXPECT_EQ(w->connections(), 0);

  w->set_default(Flow::microphone, std::nullopt);
  auto none = start_microphone_recording(sink, w->backend());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no default microphone: the sound server has none");
  EXPECT_EQ(w->connections(), 0) << "no thread left behind";
}

// Without a microphone PulseAudio makes a sink's monitor the default source: that is what the
// computer plays, so the microphone is refused at once, as on a computer without one.
TEST(ClientMicrophone, OnPulseTheMonitorOfASinkIsNoMicrophone) {
  std::string why;
  auto d = varo::testkit::PulseDaemon::start({{"speakers", "Speakers (Client)"}, {"headset", "Headset (Client)", true}},
                                             "speakers.monitor", &why);
  ASSERT_TRUE(d) << why;
  auto backend = varoplatform::sound::pulse_backend(d->server());
  auto sink = [](std::span<const int16_t>) {};
  auto refused = start_microphone_recording(sink, backend);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "no default microphone: the sound server's default source is Monitor of Speakers (Client), which records "
            "what plays");
  // The headset's source records its sink's monitor itself; nothing else records.
  const std::vector<std::string> idle = {"headset.monitor"};
  EXPECT_EQ(d->recording_from(), idle);

  ASSERT_EQ(d->run("pactl set-default-source headset_source").code, 0);
  auto recording = start_microphone_recording(sink, backend);
  ASSERT_TRUE(recording) << recording.error().text();
  ASSERT_TRUE(wait_until([&] {
    auto now = d->recording_from();
    return std::count(now.begin(), now.end(), "headset_source") == 1;
  }));
}

TEST(ClientSpeaker, FollowsThePulseDefaultSink) {
  varo::log::Capture log;
  std::string why;
  auto d = varo::testkit::PulseDaemon::start({{"speakers", "Speakers (Client)"}, {"phones", "Headphones (Client)"}},
                                             std::nullopt, &why);
  ASSERT_TRUE(d) << why;
  auto speaker = new_speaker(varoplatform::sound::pulse_backend(d->server()));
  ASSERT_TRUE(speaker->start([](std::span<int16_t> block) {
    std::fill(block.begin(), block.end(), int16_t(0));
    return size_t(0);
  }));
  auto on = [&](const std::string& sink) { return d->playing_on() == std::vector<std::string>{sink}; };
  ASSERT_TRUE(wait_until([&] { return on("speakers"); }));
  auto moved = std::chrono::steady_clock::now();
  ASSERT_EQ(d->run("pactl set-default-sink phones").code, 0);
  ASSERT_TRUE(wait_until([&] { return on("phones"); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - moved, 3s);
  EXPECT_EQ(log.count("sound: cannot play"), 0u);
  speaker->stop();
  EXPECT_TRUE(d->playing_on().empty());
}

}  // namespace
}  // namespace varopane::client::sound
