// The host's sound on simulated devices: finding a device from a piece of its name, the cable,
// the capture's packets (silence sends nothing, numbering runs on, the default is followed, a
// missing device warns once, the data saver's bitrate), and a client's microphone played into
// the cable as stereo.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "base/log.h"
#include "host/neighbours/neighbours.h"
#include "host/sound/sound.h"
#include "platform/sound/sim_sound.h"
#include "testkit/pulse_daemon.h"
#include "testkit/testkit.h"

namespace varopane::host::sound {
namespace {

using namespace std::chrono_literals;
using varo::testkit::wait_until;
using varoplatform::sound::Flow;
using varoplatform::sound::SimSoundWorld;

// Device ids follow the list order, so names[0] is "sink0" and names[1] is "sink1"; the tests feed
// and inspect devices by these ids. The first name becomes the default, and an empty list gives a
// world with neither devices nor a default.
std::shared_ptr<SimSoundWorld> world_of(std::vector<std::string> names) {
  auto w = SimSoundWorld::make();
  for (size_t i = 0; i < names.size(); ++i) w->add_device(Flow::playback, {"sink" + std::to_string(i), names[i]});
  if (!names.empty()) w->set_default(Flow::playback, "sink0");
  return w;
}

// Each row covers one rule of the search: letter case and outer blanks don't count, a whole-name
// match wins over a partial one ("Speakers" is also part of "Speakers 2", yet it is no ambiguity),
// and a piece shared by several names is refused with the candidates listed. The all-blank row
// shows that the error quotes the trimmed text, hence its two spaces in a row.
TEST(SoundDevices, APieceOfTheNameFindsOneDevice) {
  struct Case {
    std::vector<std::string> devices;
    std::string wanted;
    std::string found;  // the device's name, or the error
  } cases[] = {
      {{"Speakers (Realtek Audio)", "CABLE Input (VB-Audio Virtual Cable)"}, "cable",
       "CABLE Input (VB-Audio Virtual Cable)"},
      {{"Speakers (Realtek Audio)", "CABLE Input (VB-Audio Virtual Cable)"}, "  SPEAKERS (realtek audio) ",
       "Speakers (Realtek Audio)"},
      {{"Speakers (Realtek Audio)", "CABLE Input (VB-Audio Virtual Cable)"}, "a",
       "a is in the names of 2 playback devices (Speakers (Realtek Audio); CABLE Input (VB-Audio Virtual Cable)): "
       "give more of the name"},
      {{"Speakers", "Speakers 2"}, "Speakers", "Speakers"},
      {{"Speakers", "Speakers 2"}, "headphones",
       "no playback device with headphones in its name (see `varopane sound-devices`)"},
      {{"Speakers", "Speakers 2"}, "   ", "no playback device with  in its name (see `varopane sound-devices`)"},
      {{"Speakers", ""}, "", ""},  // a device without a name is matched whole
  };
  for (const auto& c : cases) {
    // A fresh world for each row keeps one row's devices out of the next row's search.
    auto w = world_of(c.devices);
    auto sys = w->backend()();
    ASSERT_TRUE(sys);
    auto got = open_playback_device(**sys, c.wanted);
    EXPECT_EQ(got ? got->name : got.error().text(), c.found) << c.wanted;
  }
}

// The index returned points into the given names. A lone "Cable 2 input" is accepted, two such
// names are ambiguous and give none, but a name that starts with "cable input" is preferred even
// when it stands last, as index 2 in the fifth row shows.
TEST(SoundDevices, TheCableAmongTheNames) {
  struct Case {
    std::vector<std::string> names;
    std::optional<size_t> cable;
  } cases[] = {
      {{"Speakers", "CABLE Input (VB-Audio Virtual Cable)"}, 1},
      {{"Cable 2 input", "Cable 3 input"}, std::nullopt},
      {{"Cable 2 input"}, 0},
      {{"Cables"}, std::nullopt},
      {{"Cable 2 input", "Cable 3 input", "cable input 4"}, 2},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_cable(c.names), c.cable) << ::testing::PrintToString(c.names);
  EXPECT_TRUE(looks_like_cable("CABLE-A Input (VB-Audio Cable A)"));
  // The word has to open the name; "Cable input" inside the brackets of another device doesn't
  // count.
  EXPECT_FALSE(looks_like_cable("Speakers (Cable input)"));

  auto w = world_of({"Speakers", "CABLE Input (Test Cable)"});
  EXPECT_EQ(find_cable(w->backend()), "CABLE Input (Test Cable)");
  RunOptions o;
  EXPECT_EQ(microphone_device(o, w->backend()), "CABLE Input (Test Cable)");
  // An explicit choice is handed back as typed, "speak" and not "Speakers": the full name is only
  // looked up when the device is opened.
  o.mic_device = "speak";
  EXPECT_EQ(microphone_device(o, w->backend()), "speak");
  o.mic = false;
  EXPECT_EQ(microphone_device(o, w->backend()), std::nullopt) << "--no-mic whatever --mic-device says";
  // A sound server that refuses the connection gives the same answer as a computer without a
  // cable, not an error.
  w->fail_connect("Connection refused");
  EXPECT_EQ(find_cable(w->backend()), std::nullopt);
}

// Datagrams a capture sent, decoded.
class Sent {
 public:
  // The returned function keeps a pointer to this object, so a Sent must outlive the capture that
  // uses it. The tests declare it before the capture, which is therefore destroyed first.
  DatagramSink sink() {
    return [this](std::span<const uint8_t> d) {
      std::lock_guard lock(mu_);
      datagrams_.emplace_back(d.begin(), d.end());
    };
  }
  // Datagrams that don't decode are left out, so the result can be shorter than count(). Packets
  // stay valid while this object lives: entries are never removed, and when the outer vector grows
  // it moves the inner ones without moving their bytes.
  std::vector<varoproto::AudioPacket> packets() {
    std::lock_guard lock(mu_);
    std::vector<varoproto::AudioPacket> out;
    for (auto& d : datagrams_)
      if (auto p = varoproto::datagram::decode_audio(d)) out.push_back(*p);
    return out;
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return datagrams_.size();
  }
  // Averages the datagram sizes from index `from` on, which lets a test skip the first packets
  // after a start or a change; 0 when there are none that far.
  double mean_bytes(size_t from) {
    std::lock_guard lock(mu_);
    if (datagrams_.size() <= from) return 0;
    double sum = 0;
    for (size_t i = from; i < datagrams_.size(); ++i) sum += double(datagrams_[i].size());
    return sum / double(datagrams_.size() - from);
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> datagrams_;  // owned copies: the packets point into them
};

// Interleaved stereo at 48 kHz: 0.2 s is 9600 sample pairs, so 19200 values.
std::vector<int16_t> silence(double seconds) { return std::vector<int16_t>(size_t(seconds * 48000) * 2, 0); }

std::vector<int16_t> joined(std::vector<int16_t> a, const std::vector<int16_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(HostCapture, SilenceSendsNothingAndTheNumbersRunOn) {
  auto w = world_of({"Speakers"});
  Sent sent;
  auto capture = start_capture(std::nullopt, kSoundBitrate, sent.sink(), w->backend());
  ASSERT_TRUE(capture->running());
  ASSERT_TRUE(wait_until([&] { return w->open_streams("sink0") == 1; }));

  // 200 ms of silence, then 100 ms of tone: five packets numbered from 0.
  w->feed("sink0", joined(silence(0.2), varo::testkit::sine_tone(440, 0.1)));
  ASSERT_TRUE(wait_until([&] { return sent.count() >= 5; }));
  // Near silence (within -2..2) sends nothing either; then three more frames.
  std::vector<int16_t> hum(size_t(0.2 * 48000) * 2);
  // The values cycle through -2, -1, 0, 1, 2.
  for (size_t i = 0; i < hum.size(); ++i) hum[i] = int16_t(int(i % 5) - 2);
  w->feed("sink0", joined(hum, varo::testkit::sine_tone(440, 0.06)));
  ASSERT_TRUE(wait_until([&] { return sent.count() >= 8; }));
  auto packets = sent.packets();
  // The waits above only ask for a minimum; this exact count, 5 + 3, is what shows that neither
  // quiet stretch sent a packet.
  ASSERT_EQ(packets.size(), 8u);
  for (uint16_t i = 0; i < 8; ++i) {
    EXPECT_EQ(packets[i].seq, i);
    EXPECT_FALSE(packets[i].microphone);
    EXPECT_EQ(packets[i].channels, 2);
  }
  // The checks that follow don't wait, so destroying the capture has to close its stream and its
  // connection before it returns.
  capture.reset();
  EXPECT_EQ(w->open_streams("sink0"), 0);
  EXPECT_EQ(w->connections(), 0);
}

TEST(HostCapture, FollowsANewDefaultDeviceWithoutAWarning) {
  varo::log::Capture log;
  auto w = world_of({"Speakers", "Headphones"});
  Sent sent;
  auto capture = start_capture(std::nullopt, kSoundBitrate, sent.sink(), w->backend());
  ASSERT_TRUE(wait_until([&] { return w->open_streams("sink0") == 1; }));
  w->feed("sink0", varo::testkit::sine_tone(440, 0.04));
  ASSERT_TRUE(wait_until([&] { return sent.count() == 2; }));

  auto switched = std::chrono::steady_clock::now();
  w->set_default(Flow::playback, "sink1");
  // Both conditions matter: the new stream must be open and the old one closed, so that the
  // capture never stays on two devices.
  ASSERT_TRUE(wait_until([&] { return w->open_streams("sink1") == 1 && w->open_streams("sink0") == 0; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - switched, 3s) << "checked every 2 s";
  w->feed("sink1", varo::testkit::sine_tone(440, 0.04));
  ASSERT_TRUE(wait_until([&] { return sent.count() == 4; }));
  EXPECT_EQ(sent.packets()[3].seq, 3) << "the numbering runs on";
  EXPECT_EQ(log.count("sound: cannot capture"), 0u);
  EXPECT_TRUE(log.has("sound: capturing what plays on Headphones"));

  // A failure after that clean end is the first of its run: it warns.
  w->remove_device("sink1");
  ASSERT_TRUE(wait_until([&] { return log.count("sound: cannot capture") == 1; }, 5s));
  EXPECT_TRUE(log.contains("sound: cannot capture what the computer plays: "));
}

TEST(HostCapture, AMissingDeviceWarnsOnceThenRetriesQuietly) {
  varo::log::Capture log;
  auto w = world_of({"Speakers"});
  Sent sent;
  auto capture = start_capture("nothing", kSoundBitrate, sent.sink(), w->backend());
  // Three connections mean the first attempt and two retries have run, so a warning per attempt
  // would already show in the count.
  ASSERT_TRUE(wait_until([&] { return w->connections_made() >= 3; }, 10s)) << "a retry every second";
  EXPECT_EQ(log.count("sound: cannot capture"), 1u);
  EXPECT_TRUE(log.has("sound: cannot capture what the computer plays: no playback device with nothing in its name "
                      "(see `varopane sound-devices`)"));

  // The device appears and goes again: still the same run of failures, so no new warning.
  w->add_device(Flow::playback, {"sink9", "Nothing Else"});
  ASSERT_TRUE(wait_until([&] { return w->open_streams("sink9") == 1; }, 5s));
  // Taken before the device goes, so the two further connections awaited below can only be
  // attempts made after the removal or around it, enough for a second warning to have appeared.
  int made = w->connections_made();
  w->remove_device("sink9");
  ASSERT_TRUE(wait_until([&] { return w->connections_made() >= made + 2; }, 5s));
  EXPECT_EQ(log.count("sound: cannot capture"), 1u);
  EXPECT_EQ(sent.count(), 0u);
}

TEST(HostCapture, TheDataSaverLowersTheBitrateInPlace) {
  auto w = world_of({"Speakers"});
  Sent sent;
  auto capture = start_capture(std::nullopt, kSoundBitrate, sent.sink(), w->backend());
  ASSERT_TRUE(wait_until([&] { return w->open_streams("sink0") == 1; }));
  // A rich sound (three tones) so the bitrate shows in the packet sizes.
  auto rich = [] {
    // The three tones are added sample by sample and narrowed to 16 bits, so their sum has to fit
    // that range; each is therefore made with a low level.
    auto a = varo::testkit::sine_tone(440, 1.0, 0.2), b = varo::testkit::sine_tone(3150, 1.0, 0.2),
         c = varo::testkit::sine_tone(7777, 1.0, 0.2);
    for (size_t i = 0; i < a.size(); ++i) a[i] = int16_t(a[i] + b[i] + c[i]);
    return a;
  }();
  w->feed("sink0", rich);
  // One second is 50 packets of 20 ms. Waiting for all of them keeps the two bitrates apart:
  // packets 0 to 49 belong to the first, 50 to 99 to the second.
  ASSERT_TRUE(wait_until([&] { return sent.count() == 50; }));
  double at_96k = sent.mean_bytes(5);
  capture->set_bitrate(kDataSaverSoundBitrate);
  std::this_thread::sleep_for(50ms);  // a few loop turns take the new bitrate
  w->feed("sink0", rich);
  ASSERT_TRUE(wait_until([&] { return sent.count() == 100; }));
  // Starts five packets into the second batch, as the first mean did with its own, so the encoder
  // has settled. At 20 ms a packet, 96000 bit/s is 96000 * 0.02 / 8 = 240 bytes and 32000 bit/s is
  // 80, with the limits of 200 and 100 in between.
  double at_32k = sent.mean_bytes(55);
  EXPECT_GT(at_96k, 200);   // about 240 bytes a frame at 96 kbit/s
  EXPECT_LT(at_32k, 100);   // about 80 at 32 kbit/s
  EXPECT_EQ(w->connections_made(), 1) << "without starting again";
}

// Mono Opus packets of a tone, numbered from `first`.
std::vector<std::vector<uint8_t>> mic_packets(double hertz, size_t frames, uint16_t first) {
  auto enc = varoaudio::AudioEncoder::create(1, true, 32000);
  EXPECT_TRUE(enc);
  std::vector<std::vector<uint8_t>> out;
  auto stereo = varo::testkit::sine_tone(hertz, double(frames) * 0.02);
  auto mono = varo::testkit::left_channel(stereo);
  for (auto& frame : enc->push(mono)) {
    auto opus = enc->encode_frame(frame);
    EXPECT_TRUE(opus);
    out.push_back(varoproto::datagram::encode_audio(uint16_t(first + out.size()), true, 1, *opus));
  }
  return out;
}

TEST(HostMicrophone, PlaysTheClientsMonoVoiceIntoBothChannels) {
  varo::log::Capture log;
  auto w = world_of({"Speakers", "CABLE Input (Test Cable)"});
  auto playback = start_microphone("cable input", w->backend());
  ASSERT_TRUE(playback) << playback.error().text();
  EXPECT_EQ((*playback)->device_name(), "CABLE Input (Test Cable)");
  EXPECT_TRUE(log.has("sound: a client's microphone plays into CABLE Input (Test Cable)"));
  ASSERT_TRUE(wait_until([&] { return w->open_streams("sink1") == 1; }));

  // Host sound fed here changes nothing.
  auto host_sound = varoproto::datagram::encode_audio(0, false, 2, std::vector<uint8_t>(10, 1));
  feed_microphone(**playback, *varoproto::datagram::decode_audio(host_sound));
  {
    // The receiver is shared with the playback side, so it is only looked at under its mutex.
    std::lock_guard lock((*playback)->shared()->mu);
    EXPECT_FALSE((*playback)->shared()->receiver.has_value());
  }
  // Two frames are not yet the 60 ms the receiver waits for; 25 more play.
  auto packets = mic_packets(1000, 27, 0);
  // Two packets hold 40 ms, short of the 60 ms needed to start.
  for (size_t i = 0; i < 2; ++i) feed_microphone(**playback, *varoproto::datagram::decode_audio(packets[i]));
  // The device goes on playing silence meanwhile, so its growing record serves as a clock: 4800
  // values are 2400 stereo pairs, 50 ms at 48 kHz.
  const size_t before = w->played("sink1").size();
  ASSERT_TRUE(wait_until([&] { return w->played("sink1").size() >= before + 4800; }));  // 50 ms more played
  auto played = w->played("sink1");
  EXPECT_TRUE(std::all_of(played.begin(), played.end(), [](int16_t s) { return s == 0; })) << "silence until 60 ms";
  for (size_t i = 2; i < packets.size(); ++i) feed_microphone(**playback, *varoproto::datagram::decode_audio(packets[i]));
  ASSERT_TRUE(wait_until([&] {
    auto p = w->played("sink1");
    // The receiver keeps at most 200 ms of a burst that came at once.
    return std::count_if(p.begin(), p.end(), [](int16_t s) { return std::abs(s) > 1000; }) > 4000;
  }));
  played = w->played("sink1");
  // Left and right alternate, so each pair must hold the same value twice; `i + 1` keeps an odd
  // last value from being read past the end.
  for (size_t i = 0; i + 1 < played.size(); i += 2) ASSERT_EQ(played[i], played[i + 1]) << "at " << i;
  auto left = varo::testkit::left_channel(played);
  EXPECT_GT(varo::testkit::tone_strength(left, 1000), 0.1);
}

TEST(HostMicrophone, AnUnpluggedDeviceWarnsOnceAndComesBack) {
  varo::log::Capture log;
  auto w = world_of({"CABLE Input (Test Cable)"});
  // A device missing at the start is an error returned to the caller at once; only one lost later
  // is retried in the background.
  auto missing = start_microphone("speakers", w->backend());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "no playback device with speakers in its name (see `varopane sound-devices`)");

  auto playback = start_microphone("cable", w->backend());
  ASSERT_TRUE(playback);
  ASSERT_TRUE(wait_until([&] { return w->open_streams("sink0") == 1; }));
  int made = w->connections_made();
  w->remove_device("sink0");
  ASSERT_TRUE(wait_until([&] { return w->connections_made() >= made + 3; }, 10s));
  // The warning names the device by the text that was asked for, "cable", and appears once however
  // many attempts fail.
  EXPECT_EQ(log.count("sound: cannot play the microphone into cable: "), 1u);
  // The same playback object finds the device again by itself, with no second start_microphone
  // call.
  w->add_device(Flow::playback, {"sink0", "CABLE Input (Test Cable)"});
  ASSERT_TRUE(wait_until([&] { return w->open_streams("sink0") == 1; }, 5s));
  playback->reset();
  EXPECT_EQ(w->open_streams("sink0"), 0);
}

}  // namespace
}  // namespace varopane::host::sound
