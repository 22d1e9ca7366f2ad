// The PulseAudio sound devices on a private daemon: names and defaults as people read them, a
// loopback recording that hears what a sink plays, a playback stream that reaches the sink,
// and the server's own texts when a device or the server is missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/sound/sound.h"
#include "testkit/pulse_daemon.h"

namespace varoplatform::sound {
namespace {

using namespace std::chrono_literals;
using varo::testkit::PulseDaemon;

std::unique_ptr<PulseDaemon> daemon_with(std::vector<PulseDaemon::Sink> sinks,
                                         std::optional<std::string> source = std::nullopt) {
  std::string why;
  auto d = PulseDaemon::start(sinks, source, &why);
  EXPECT_TRUE(d) << why;
  return d;
}

std::unique_ptr<SoundSystem> connect(const PulseDaemon& d) {
  auto sys = pulse_backend(d.server())();
  EXPECT_TRUE(sys) << sys.error().text();
  return sys ? std::move(*sys) : nullptr;
}

// A sink's monitor records what plays: it is listed among no microphones, and as the default
// source it means there is no microphone; a source of its own over it is one.
TEST(PulseSound, DevicesAndDefaultsByDescription) {
  auto d = daemon_with({{"speakers", "Speakers (Host)"}, {"cable", "CABLE Input (Test Cable)", true}}, "cable.monitor");
  ASSERT_TRUE(d);
  auto sys = connect(*d);
  ASSERT_TRUE(sys);
  auto sinks = sys->devices(Flow::playback);
  ASSERT_TRUE(sinks) << sinks.error().text();
  EXPECT_EQ(*sinks, (std::vector<Device>{{"speakers", "Speakers (Host)"}, {"cable", "CABLE Input (Test Cable)"}}));
  auto sources = sys->devices(Flow::microphone);
  ASSERT_TRUE(sources) << sources.error().text();
  EXPECT_EQ(*sources, (std::vector<Device>{{"cable_source", "CABLE Input (Test Cable)"}}));
  auto out = sys->default_device(Flow::playback);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->id, "speakers");
  auto monitor = sys->default_device(Flow::microphone);
  ASSERT_FALSE(monitor);
  EXPECT_EQ(monitor.error().text(),
            "no default microphone: the sound server's default source is Monitor of CABLE Input (Test Cable), which "
            "records what plays");
  ASSERT_EQ(d->run("pactl set-default-source cable_source").code, 0);
  auto in = sys->default_device(Flow::microphone);
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_EQ(in->id, "cable_source");

  ASSERT_EQ(d->run("pactl set-default-sink cable").code, 0);
  out = sys->default_device(Flow::playback);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->id, "cable");
}

TEST(PulseSound, PlaybackReachesTheSinkAndItsLoopbackHearsIt) {
  auto d = daemon_with({{"speakers", "Speakers (Host)"}});
  ASSERT_TRUE(d);
  auto sys = connect(*d);
  ASSERT_TRUE(sys);
  Device speakers{"speakers", "Speakers (Host)"};
  auto rec = sys->open_record(speakers, true);
  ASSERT_TRUE(rec) << rec.error().text();
  // An idle null sink renders two seconds ahead, and its monitor stays quiet until that time
  // has passed: the recording runs before the playback starts.
  std::vector<int16_t> heard;
  ASSERT_TRUE(varo::testkit::wait_until([&] {
    (void)sys->pump();
    EXPECT_TRUE((*rec)->read(heard));
    return !heard.empty();
  }));
  heard.clear();
  auto play = sys->open_playback(speakers);
  ASSERT_TRUE(play) << play.error().text();
  // The server settles the target length, no longer than asked (40 ms) nor than the stream.
  const size_t buffer = (*play)->buffer_frames();
  EXPECT_GT(buffer, 0u);
  EXPECT_LE(buffer, 1920u);

  // Topped up from the queue as the sound threads do, until the whole tone is
  // written and half a second of it heard. A busy machine may leave gaps in it (a late top-up
  // underruns): what is heard is judged by its strongest tenth of a second.
  auto tone = varo::testkit::sine_tone(440, 1.0);
  size_t written = 0;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  size_t most_queued = 0;
  auto loud = [](int16_t s) { return std::abs(int(s)) > 2000; };
  auto heard_loud = [&] { return std::count_if(heard.begin(), heard.end(), loud) > 24000; };
  while (!(written == tone.size() && heard_loud()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(sys->pump());
    auto q = (*play)->queued_frames();
    ASSERT_TRUE(q) << q.error().text();
    most_queued = std::max(most_queued, *q);
    if (*q < buffer && written < tone.size()) {
      size_t n = std::min((buffer - *q) * 2, tone.size() - written);
      ASSERT_TRUE((*play)->write(std::span(tone).subspan(written, n)));
      written += n;
    }
    ASSERT_TRUE((*rec)->read(heard));
  }
  ASSERT_TRUE(heard_loud()) << "half a second of the tone was heard within 30 s";
  auto left = varo::testkit::left_channel(heard);
  auto first = std::find_if(left.begin(), left.end(), loud);
  auto last = std::find_if(left.rbegin(), left.rend(), loud).base();
  std::vector<int16_t> stretch(first, last);
  EXPECT_GT(varo::testkit::peak_tone_strength(stretch, 440), 0.1);
  EXPECT_LT(varo::testkit::tone_strength(stretch, 1000), 0.02);
  EXPECT_LE(most_queued, 1920u + 480u) << "the queue stays near 40 ms";
}

TEST(PulseSound, AMissingDeviceOrServerGivesTheServersText) {
  auto d = daemon_with({{"speakers", "Speakers (Host)"}, {"cable", "CABLE Input (Test Cable)"}});
  ASSERT_TRUE(d);
  auto sys = connect(*d);
  ASSERT_TRUE(sys);
  auto none = sys->open_playback({"nothing", "Nothing"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "the device would not open at 48 kHz stereo: No such entity");

  // A stream on a sink that goes away fails at its next call.
  auto play = sys->open_playback({"cable", "CABLE Input (Test Cable)"});
  ASSERT_TRUE(play);
  ASSERT_EQ(d->run("pactl unload-module module-null-sink").code, 0);  // both sinks go
  varo::Status written = varo::ok();
  ASSERT_TRUE(varo::testkit::wait_until([&] {
    (void)sys->pump();
    std::vector<int16_t> block(960);
    written = (*play)->write(block);
    return !written.ok();
  }));
  EXPECT_EQ(written.error().text(), "Entity killed");
  auto gone = sys->default_device(Flow::playback);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().text().starts_with("no default playback device: ")) << gone.error().text();

  auto nowhere = pulse_backend("unix:" + (d->folder() / "no-such-socket").string())();
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().text(), "no audio on this computer: Connection refused");
}

}  // namespace
}  // namespace varoplatform::sound
