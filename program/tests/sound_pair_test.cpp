// Sound between two processes on a real link over loopback, each on its own PulseAudio
// daemon: the host's capture and microphone playback on daemon A, the client's session with
// its speaker and microphone on daemon B. A tone played on the host is recorded at the
// client's speaker, and a tone into the client's microphone at the host's cable, each with its
// frequency intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "client/devices/speaker.h"
#include "host/sound/sound.h"
#include "stream_pair.h"
#include "testkit/pulse_daemon.h"

namespace varopane::host::sound {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using varo::testkit::PulseDaemon;

// The host child: captures what A plays for the client and plays the client's microphone into
// A's cable until the link ends.
void host_sound_process(int report, test::PairSetup& setup, const std::string& server) {
  varo::Runtime rt(2, "varopane-link");
  auto host = test::accept_host_link(report, rt, setup);
  if (!host) return;
  auto backend = varoplatform::sound::pulse_backend(server);
  auto capture = start_capture(std::nullopt, kSoundBitrate, host->link, backend);
  auto mic = start_microphone("cable", backend);
  if (!mic) return varo::testkit::say(report, "no microphone: " + mic.error().text());
  auto inbox = host->link->take_inbox();
  varo::testkit::say(report, "started");
  uint64_t fed = 0;
  for (;;) {
    auto item = rt.block_on(inbox->receive());
    if (!item || std::holds_alternative<varolink::Inbound::Ended>(item->item)) break;
    if (auto* d = std::get_if<varolink::Inbound::Datagram>(&item->item))
      if (auto p = varoproto::datagram::decode_audio(d->bytes)) {
        feed_microphone(**mic, *p);
        ++fed;
      }
  }
  varo::testkit::say(report, fmt::format("ended sent {} fed {}", capture->packets() > 0, fed > 0));
  capture.reset();
  mic->reset();
  inbox.reset();
  host->link.reset();
  std::this_thread::sleep_for(300ms);  // the closed connection drains
}

bool loud(int16_t s) { return std::abs(int(s)) > 2000; }

// Plays a tone into a sink of one daemon while recording a source of the other; returns the
// stretch of the recording that carries sound (left channel). What the recording holds is
// waited for, not a time: the recording running, then the tone come and gone.
std::vector<int16_t> tone_through(const PulseDaemon& from, const std::string& sink, const PulseDaemon& to,
                                  const std::string& source, double hertz) {
  varo::testkit::TempDir dir;
  // Six seconds: a null sink that was idle keeps its monitor quiet for up to two seconds after
  // a recording starts on it, and on a busy machine the host's capture may take as long again
  // to reach the sink it follows.
  varo::testkit::write_samples(dir / "tone.raw", varo::testkit::sine_tone(hertz, 6.0));
  const std::vector<std::string> format = {"--raw", "--format=s16le", "--rate=48000", "--channels=2"};
  const auto heard_file = dir / "heard.raw";
  std::vector<std::string> rec = {"parec", "--device=" + source};
  rec.insert(rec.end(), format.begin(), format.end());
  rec.push_back(heard_file.string());
  auto recorder = to.spawn(rec, dir / "parec.log");
  std::error_code ec;
  EXPECT_TRUE(varo::testkit::wait_until([&] { return fs::file_size(heard_file, ec) > 0 && !ec; }, 30s))
      << "the recording did not start: " << varo::testkit::read_file(dir / "parec.log");
  auto played = from.run("paplay --device=" + sink + " --raw --format=s16le --rate=48000 --channels=2 " +
                         (dir / "tone.raw").string());
  EXPECT_EQ(played.code, 0) << played.output;
  // The tail has crossed once half a second of quiet follows the last loud sample.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::vector<int16_t> heard;
  for (;;) {
    heard = varo::testkit::read_samples(heard_file);
    auto last = std::find_if(heard.rbegin(), heard.rend(), loud);
    if (last != heard.rend() && last - heard.rbegin() > 48000) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the tone did not come and go within 30 s (" << heard.size() << " samples heard)";
      break;
    }
    std::this_thread::sleep_for(100ms);  // polling a file that grows
  }
  recorder->stop();
  auto left = varo::testkit::left_channel(heard);
  auto first = std::find_if(left.begin(), left.end(), loud);
  auto last = std::find_if(left.rbegin(), left.rend(), loud).base();
  if (first >= last) return {};
  return {first, last};
}

TEST(SoundPair, TheHostsToneAtTheClientsSpeakerAndTheMicrophonesAtTheHostsCable) {
  std::string why;
  auto a = PulseDaemon::start({{"speakers", "Speakers (Host)"}, {"cable", "CABLE Input (Test Cable)"}}, std::nullopt,
                              &why);
  ASSERT_TRUE(a) << why;
  auto b = PulseDaemon::start({{"speakers", "Speakers (Client)"}, {"mic", "Mic (Client)", true}}, "mic_source", &why);
  ASSERT_TRUE(b) << why;
  test::PairSetup setup;  // before any thread of this process
  varo::testkit::Forked host([&](int fd) { host_sound_process(fd, setup, a->server()); });

  test::StreamClient client;
  ASSERT_TRUE(client.connect(setup, test::stream_hello(320, 180)));
  ASSERT_EQ(host.line(), "started");
  auto& session = client.session();
  auto client_sound = varoplatform::sound::pulse_backend(b->server());
  session.set_sound(true);
  auto speaker = varopane::client::sound::new_speaker(client_sound);
  ASSERT_TRUE(speaker->start([&](std::span<int16_t> block) { return session.read_sound(block); }));
  ASSERT_TRUE(session.set_microphone(true));
  auto mic = varopane::client::sound::start_microphone_recording(
      [&](std::span<const int16_t> mono) { session.send_microphone(mono); }, client_sound);
  ASSERT_TRUE(mic) << mic.error().text();

  // On a busy machine the receive buffer may refill now and then, which leaves short silences
  // in the tone: its frequency and its strength against another frequency are what must hold.
  auto host_sound = tone_through(*a, "speakers", *b, "speakers.monitor", 440);
  EXPECT_GT(host_sound.size(), 24000u) << "half a second of the host's tone came through";
  EXPECT_NEAR(varo::testkit::crossing_hertz(host_sound), 440, 10);
  EXPECT_GT(varo::testkit::peak_tone_strength(host_sound, 440), 0.05);
  EXPECT_GT(varo::testkit::peak_tone_strength(host_sound, 440), 10 * varo::testkit::peak_tone_strength(host_sound, 1000));

  // A tone into the client's microphone comes out of the host's cable, its frequency intact.
  auto cable = tone_through(*b, "mic", *a, "cable.monitor", 1000);
  EXPECT_GT(cable.size(), 24000u) << "half a second of the microphone's tone came through";
  EXPECT_NEAR(varo::testkit::crossing_hertz(cable), 1000, 20);
  EXPECT_GT(varo::testkit::peak_tone_strength(cable, 1000), 0.05);
  EXPECT_GT(varo::testkit::peak_tone_strength(cable, 1000), 10 * varo::testkit::peak_tone_strength(cable, 440));

  mic->reset();
  speaker->stop();
  session.close();
  ASSERT_TRUE(client.wait([](auto& f) { return f.ended.has_value(); }));
  // The host sent its sound and played what the microphone sent.
  EXPECT_EQ(host.line(), "ended sent true fed true");
  EXPECT_EQ(host.wait(), 0);
  client.stop();
}

}  // namespace
}  // namespace varopane::host::sound
