// The host session's sound over a real link session: "audio" starts and stops the capture of
// what the PC plays (simulated devices), the data saver lowers its bitrate in place, "mic"
// plays the client's microphone datagrams into the cable, and the end stops both.
#include <gtest/gtest.h>

#include "base/log.h"
#include "host/sound/sound.h"
#include "platform/sound/sim_sound.h"
#include "session_pair.h"
#include "testkit/pulse_daemon.h"

namespace varopane::host {
namespace {

using namespace std::chrono_literals;
using test::SessionPair;
using varo::testkit::wait_until;
using varoplatform::sound::Flow;
using varoplatform::sound::SimSoundWorld;
using varoproto::ControlMessage;
using varoproto::Kind;

// "speakers" is the default playback device, so its sound is what the session captures for the
// client. "cable" stands by as the place a test can send the microphone.
std::shared_ptr<SimSoundWorld> host_world() {
  auto w = SimSoundWorld::make();
  w->add_device(Flow::playback, {"speakers", "Speakers (Host)"});
  w->add_device(Flow::playback, {"cable", "CABLE Input (Test Cable)"});
  w->set_default(Flow::playback, "speakers");
  return w;
}

// The features asked for here are only a request: the welcome lists those the host grants, so
// "audio" is missing from it under --no-audio.
varoproto::ClientHello sound_hello() {
  auto h = test::small_hello();
  h.features = {"audio", "mic", "quality"};
  return h;
}

TEST(HostSessionSound, TheClientsSwitchesStartAndStopCaptureAndMicrophone) {
  auto w = host_world();
  SessionPair pair;
  pair.sound = w->backend();
  pair.services->mic_device = "cable";
  pair.start();
  auto welcome = pair.hello(sound_hello());
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->features, (std::vector<std::string>{"audio", "mic", "quality"}));

  pair.send(ControlMessage::make<Kind::Audio>({.enabled = true}));
  // The switch takes effect on the host's side of the link, so the tone is fed only once a capture
  // stream is open to take it.
  ASSERT_TRUE(wait_until([&] { return w->open_streams("speakers") == 1; }));
  w->feed("speakers", varo::testkit::sine_tone(440, 0.1));
  // No ping was sent, so no pong is expected: next() is called to keep reading the client's link,
  // which fills sound_packets.
  ASSERT_TRUE(wait_until([&] {
    pair.next(Kind::Pong, 50ms);
    return pair.sound_packets.size() >= 5;
  }));
  // The fifth packet carrying 4 shows that numbering starts at 0 and rises by one a packet.
  EXPECT_EQ(pair.sound_packets[4].seq, 4);
  EXPECT_FALSE(pair.sound_packets[4].microphone);

  // The client's microphone: mono packets played into the cable as stereo.
  pair.send(ControlMessage::make<Kind::Mic>({.enabled = true}));
  ASSERT_TRUE(wait_until([&] { return w->open_streams("cable") == 1; }));
  auto enc = varoaudio::AudioEncoder::create(1, true, 32000);
  ASSERT_TRUE(enc);
  uint16_t seq = 0;
  // The encoder was made for one channel, so the stereo tone is cut to its left channel first, and
  // encode_audio is told 1 channel as well.
  for (auto& frame : enc->push(varo::testkit::left_channel(varo::testkit::sine_tone(1000, 0.4)))) {
    auto opus = enc->encode_frame(frame);
    ASSERT_TRUE(opus);
    pair.client.session->send_datagram(varoproto::datagram::encode_audio(seq++, true, 1, *opus));
  }
  // Opus is lossy and datagrams can be dropped, so the test counts loud samples instead of
  // comparing the waveform. Silence would never pass 1000.
  ASSERT_TRUE(wait_until([&] {
    auto p = w->played("cable");
    return std::count_if(p.begin(), p.end(), [](int16_t s) { return std::abs(s) > 1000; }) > 2000;
  }));

  // Switching sound off must close the capture alone: the microphone's stream on "cable" stays
  // open.
  pair.send(ControlMessage::make<Kind::Audio>({.enabled = false}));
  ASSERT_TRUE(wait_until([&] { return w->open_streams("speakers") == 0; }));
  EXPECT_EQ(w->open_streams("cable"), 1);
  pair.send(ControlMessage::make<Kind::Audio>({.enabled = true}));
  ASSERT_TRUE(wait_until([&] { return w->open_streams("speakers") == 1; }));

  pair.client.session->close(varolink::CloseCode::ClosedByPeer, "closed");
  ASSERT_TRUE(pair.wait_ended());
  EXPECT_EQ(w->connections(), 0) << "the end stops both threads";
  pair.session.reset();
}

TEST(HostSessionSound, NoMicrophoneIntoTheDeviceWhoseSoundIsSent) {
  varo::log::Capture log;
  auto w = host_world();
  SessionPair pair;
  pair.sound = w->backend();
  // This names the default device, the one that is captured.
  pair.services->mic_device = "speakers";
  pair.start();
  ASSERT_TRUE(pair.hello(sound_hello()));
  pair.send(ControlMessage::make<Kind::Mic>({.enabled = true}));
  // A refusal opens no stream, so the log line is the only sign that the message was handled.
  // Checking for 0 streams earlier would pass too soon.
  ASSERT_TRUE(wait_until([&] { return log.contains("session: the microphone is not played"); }));
  EXPECT_TRUE(log.has(
      "session: the microphone is not played: Speakers (Host) is the device whose sound is sent to the client, so it "
      "would hear itself. Give --mic-device another one"));
  EXPECT_EQ(w->open_streams("speakers"), 0);

  // With --no-audio nothing is captured, so the same device may take the microphone.
  RunOptions quiet = SessionPair::pattern_options();
  quiet.audio = false;
  // Both sessions share one sound world. The first holds no stream on "speakers", so the one
  // counted below is this session's microphone.
  SessionPair other(quiet);
  other.sound = w->backend();
  other.services->mic_device = "speakers";
  other.start();
  auto welcome = other.hello(sound_hello());
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->features, (std::vector<std::string>{"mic", "quality"})) << "--no-audio: no audio offered";
  other.send(ControlMessage::make<Kind::Mic>({.enabled = true}));
  ASSERT_TRUE(wait_until([&] { return w->open_streams("speakers") == 1; }));
}

}  // namespace
}  // namespace varopane::host
