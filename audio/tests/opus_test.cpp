// The Opus layer end to end (sine -> encoder -> sound datagrams -> receiver) and the receive
// buffer's ordering, concealment, bounds and reading rules.
#include "audio/opus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>
#include <string>

namespace varoaudio {
namespace {

// Interleaved sine of `frequency` with the same signal on every channel, from sample `start`.
std::vector<std::int16_t> sine(int channels, double frequency, std::size_t start, std::size_t count,
                               double amplitude = 10000) {
  std::vector<std::int16_t> out;
  for (std::size_t n = start; n < start + count; ++n) {
    auto v = static_cast<std::int16_t>(
        std::lround(amplitude * std::sin(2 * std::numbers::pi * frequency * n / kSampleRate)));
    for (int c = 0; c < channels; ++c) out.push_back(v);
  }
  return out;
}

// Share of the signal's energy that lies at `frequency` (1 for a pure tone there).
double tone_share(const std::vector<double>& x, double frequency) {
  double re = 0, im = 0, energy = 0;
  for (std::size_t n = 0; n < x.size(); ++n) {
    double phase = 2 * std::numbers::pi * frequency * static_cast<double>(n) / kSampleRate;
    re += x[n] * std::cos(phase);
    im -= x[n] * std::sin(phase);
    energy += x[n] * x[n];
  }
  if (energy == 0) return 0;
  return 2 * (re * re + im * im) / (static_cast<double>(x.size()) * energy);
}

std::size_t zero_crossings(const std::vector<double>& x) {
  std::size_t n = 0;
  for (std::size_t i = 1; i < x.size(); ++i)
    if ((x[i - 1] < 0) != (x[i] < 0)) ++n;
  return n;
}

double rms(const std::vector<double>& x, std::size_t from, std::size_t count) {
  double sum = 0;
  for (std::size_t i = from; i < from + count; ++i) sum += x[i] * x[i];
  return std::sqrt(sum / static_cast<double>(count));
}

// One real Opus packet of a stereo or mono sine frame.
std::vector<std::uint8_t> packet(int channels) {
  auto encoder = AudioEncoder::create(channels, false, 64000);
  EXPECT_TRUE(encoder) << encoder.error().text();
  auto p = encoder->encode_frame(sine(channels, 1000, 0, kFrameSamples));
  EXPECT_TRUE(p) << p.error().text();
  return *p;
}

TEST(AudioPath, SineKeepsItsFrequencyThroughDatagramsAndTwoLostPacketsAreConcealed) {
  struct Case {
    const char* what;
    int channels;
    bool voice;
    std::int32_t bitrate;
    double frequency;
  };
  const Case cases[] = {
      {"stereo music", 2, false, 96000, 1000},
      {"mono voice", 1, true, 32000, 440},
  };
  constexpr std::size_t kFrames = 50;  // one second
  const std::set<std::uint16_t> lost = {20, 21};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto encoder = AudioEncoder::create(c.channels, c.voice, c.bitrate);
    ASSERT_TRUE(encoder) << encoder.error().text();
    std::optional<AudioReceiver> receiver;
    std::vector<double> left;  // what the device played, left side
    std::vector<std::size_t> counts;
    std::uint16_t seq = 0;
    // Captured blocks of 10 ms do not line up with frames; the encoder cuts 20 ms ones.
    for (std::size_t start = 0; start < kFrames * kFrameSamples; start += 480) {
      for (const auto& frame : encoder->push(sine(c.channels, c.frequency, start, 480))) {
        ASSERT_FALSE(is_silent(frame));
        auto opus = encoder->encode_frame(frame);
        ASSERT_TRUE(opus) << opus.error().text();
        ASSERT_LE(opus->size(), kMaxPacket);
        varoproto::Bytes datagram =
            varoproto::datagram::encode_audio(seq, false, static_cast<std::uint8_t>(c.channels), *opus);
        if (!lost.contains(seq)) {
          auto read = varoproto::datagram::decode_audio(datagram);
          ASSERT_TRUE(read);
          receive_packet(receiver, *read);
        }
        ++seq;
        // The device asks for 20 ms each time a packet was due, lost or not.
        std::vector<std::int16_t> block(2 * kFrameSamples, 1);
        counts.push_back(read_stereo(receiver, block));
        for (std::size_t i = 0; i < counts.back(); i += 2) left.push_back(block[i]);
      }
    }
    ASSERT_EQ(encoder->pending(), 0u);
    ASSERT_EQ(counts.size(), kFrames);
    // Silence until 60 ms are buffered, then every read is whole: the lost packets left no hole.
    EXPECT_EQ(counts[0], 0u);
    EXPECT_EQ(counts[1], 0u);
    for (std::size_t i = 2; i < kFrames; ++i) EXPECT_EQ(counts[i], 2 * kFrameSamples) << "read " << i;
    // Every sent frame, the two concealed ones included, was played or still waits.
    EXPECT_EQ(left.size() + receiver->samples().size() / c.channels, kFrames * kFrameSamples);

    // The played sound is still the tone: skip the encoder's start-up, look at the rest.
    std::vector<double> steady(left.begin() + kFrameSamples, left.end());
    EXPECT_GT(tone_share(steady, c.frequency), 0.9);
    EXPECT_LT(tone_share(steady, c.frequency * 1.5), 0.01);
    double expected_crossings = 2 * c.frequency * static_cast<double>(steady.size()) / kSampleRate;
    EXPECT_NEAR(static_cast<double>(zero_crossings(steady)), expected_crossings, expected_crossings * 0.02);
    // The concealed frames 20 and 21 carry sound (fading, as concealment does), not a gap of silence.
    double level = rms(left, 10 * kFrameSamples, 10 * kFrameSamples);
    EXPECT_GT(level, 5000);
    for (std::size_t f : {20u, 21u})
      EXPECT_GT(rms(left, f * kFrameSamples, kFrameSamples), 0.1 * level) << "frame " << f;
  }
}

TEST(AudioCodec, SettingsAndErrors) {
  struct Rate {
    std::int32_t asked;
    std::int32_t held;
  };
  const Rate rates[] = {{0, 6000},        {6000, 6000}, {6001, 6001},      {256000, 256000},
                        {500000, 256000}, {-5, 6000},   {INT32_MIN, 6000}, {INT32_MAX, 256000}};
  auto encoder = AudioEncoder::create(2, false, 64000);
  ASSERT_TRUE(encoder) << encoder.error().text();
  for (const Rate& r : rates) {
    ASSERT_TRUE(encoder->set_bitrate(r.asked));
    EXPECT_EQ(encoder->bitrate().value_or(-1), r.held) << "asked " << r.asked;
  }
  auto made = AudioEncoder::create(1, true, 0);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->bitrate().value_or(-1), 6000);

  for (int channels : {0, 3}) {
    std::string text = std::to_string(channels) + " channels: Opus here takes 1 or 2";
    auto e = AudioEncoder::create(channels, false, 64000);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), text);
    auto d = AudioDecoder::create(channels);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), text);
    auto r = AudioReceiver::create(channels);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), text);
  }

  auto short_frame = encoder->encode_frame(std::vector<std::int16_t>(1919));
  ASSERT_FALSE(short_frame);
  EXPECT_EQ(short_frame.error().text(), "a frame is 1920 samples, not 1919");
  auto mono = AudioEncoder::create(1, true, 24000);
  ASSERT_TRUE(mono);
  EXPECT_EQ(mono->encode_frame(std::vector<std::int16_t>(1920)).error().text(),
            "a frame is 960 samples, not 1920");

  auto decoder = AudioDecoder::create(2);
  ASSERT_TRUE(decoder);
  EXPECT_EQ(decoder->decode(std::span<const std::uint8_t>()).error().text(), "a packet of 0 bytes");
  std::vector<std::uint8_t> big(1001, 0);
  EXPECT_EQ(decoder->decode(big).error().text(), "a packet of 1001 bytes");
  big.resize(1000);
  auto at_limit = decoder->decode(big);  // passes the size check; libopus judges the content
  if (!at_limit) {
    EXPECT_EQ(at_limit.error().text().find("a packet of 1000 bytes"), std::string::npos);
  }
  // One frame of 10 ms (CELT full band, configuration 30, no payload) decodes to 480 samples.
  const std::uint8_t ten_ms[] = {30 << 3};
  EXPECT_EQ(decoder->decode(ten_ms).error().text(), "a packet of 480 samples, not 960");
  // A code 3 packet without its frame count byte.
  const std::uint8_t broken[] = {0xFF};
  auto bad = decoder->decode(broken);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("decoding: Opus error -", 0), 0u) << bad.error().text();
  // Concealment needs no packet and gives a whole frame.
  auto concealed = decoder->decode(std::nullopt);
  ASSERT_TRUE(concealed) << concealed.error().text();
  EXPECT_EQ(concealed->size(), 1920u);
}

TEST(AudioCodec, FrameCutterKeepsWhatIsLeft) {
  FrameCutter mono(1);
  std::vector<std::int16_t> first(1000);
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::int16_t>(i);
  auto frames = mono.push(first);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], std::vector<std::int16_t>(first.begin(), first.begin() + 960));
  EXPECT_EQ(mono.pending(), 40u);
  frames = mono.push(std::vector<std::int16_t>(920, -1));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0][0], 960);  // the 40 kept samples come first
  EXPECT_EQ(frames[0][39], 999);
  EXPECT_EQ(frames[0][40], -1);
  EXPECT_EQ(mono.pending(), 0u);

  // The encoder's own pending samples follow the same rule.
  auto encoder = AudioEncoder::create(1, true, 32000);
  ASSERT_TRUE(encoder);
  EXPECT_EQ(encoder->push(first).size(), 1u);
  EXPECT_EQ(encoder->pending(), 40u);
  AudioEncoder moved = std::move(*encoder);
  EXPECT_EQ(moved.pending(), 40u);
  EXPECT_EQ(moved.push(std::vector<std::int16_t>(920)).size(), 1u);

  FrameCutter stereo(2);
  EXPECT_TRUE(stereo.push(std::vector<std::int16_t>(1919)).empty());
  EXPECT_EQ(stereo.push(std::vector<std::int16_t>(1922)).size(), 2u);
  EXPECT_EQ(stereo.pending(), 1u);

  EXPECT_TRUE(is_silent(std::vector<std::int16_t>{-2, 2, 0}));
  EXPECT_FALSE(is_silent(std::vector<std::int16_t>{-2, 3, 0}));
  EXPECT_FALSE(is_silent(std::vector<std::int16_t>{-3}));
}

TEST(AudioReceiver, OrdersPacketsAndConcealsShortGaps) {
  const std::vector<std::uint8_t> good = packet(2);
  const std::vector<std::uint8_t> undecodable = {0xFF};
  struct Push {
    std::uint16_t seq;
    bool decodes = true;
  };
  struct Case {
    const char* what;
    std::vector<Push> pushes;  // the flag is cleared after the first
    std::size_t frames;        // queued at the end
    std::uint16_t next;
    bool refilling;
  };
  const Case cases[] = {
      {"in order", {{10}, {11}, {12}}, 3, 13, false},
      {"wraps from 65535 to 0", {{65535}, {0}}, 2, 1, false},
      {"two lost across the wrap", {{65535}, {2}}, 4, 3, false},
      {"one lost", {{10}, {12}}, 3, 13, false},
      {"two lost", {{10}, {13}}, 4, 14, false},
      {"three lost", {{10}, {14}}, 5, 15, false},
      {"four lost: refill, nothing concealed", {{10}, {15}}, 2, 16, true},
      {"older packet dropped", {{10}, {9}}, 1, 11, false},
      {"repeated packet dropped", {{10}, {10}}, 1, 11, false},
      {"reordered: the late one is dropped", {{10}, {12}, {11}, {13}}, 4, 14, false},
      {"half the number space away counts as late", {{10}, {32779}}, 1, 11, false},
      {"just under half ahead is a long gap", {{10}, {32778}}, 2, 32779, true},
      {"an undecodable packet still moves the number on", {{10}, {11, false}, {12}}, 2, 13, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto receiver = AudioReceiver::create(2);
    ASSERT_TRUE(receiver);
    EXPECT_TRUE(receiver->refilling());
    EXPECT_FALSE(receiver->next_seq());
    bool first = true;
    for (const Push& p : c.pushes) {
      receiver->push(p.seq, p.decodes ? good : undecodable);
      if (first) receiver->set_refilling(false);
      first = false;
    }
    EXPECT_EQ(receiver->samples().size(), c.frames * 1920);
    EXPECT_EQ(receiver->next_seq(), c.next);
    EXPECT_EQ(receiver->refilling(), c.refilling);
  }
}

TEST(AudioReceiver, HoldsAtMost200msAndKeepsTheNewest60) {
  for (int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    const std::vector<std::uint8_t> p = packet(channels);
    auto receiver = AudioReceiver::create(channels);
    ASSERT_TRUE(receiver);
    const std::size_t frame = frame_samples(channels);
    for (std::uint16_t seq = 0; seq < 10; ++seq) receiver->push(seq, p);
    EXPECT_EQ(receiver->samples().size(), 10 * frame);
    // Mark what is queued so the kept part can be told apart.
    for (std::size_t i = 0; i < receiver->samples().size(); ++i)
      receiver->samples()[i] = static_cast<std::int16_t>(i / frame);
    receiver->push(10, p);
    ASSERT_EQ(receiver->samples().size(), 3 * frame);
    EXPECT_EQ(receiver->samples()[0], 8);  // frames 8 and 9 of the old queue, then the new one
    EXPECT_EQ(receiver->samples()[frame], 9);

    // Concealed frames count toward the bound too, even when the packet after them is bad.
    for (std::size_t i = 0; i < 6; ++i) receiver->push(static_cast<std::uint16_t>(11 + i), p);
    EXPECT_EQ(receiver->samples().size(), 9 * frame);
    receiver->push(20, std::vector<std::uint8_t>{0xFF});  // 17..19 concealed, 20 undecodable
    EXPECT_EQ(receiver->samples().size(), 3 * frame);
  }
}

TEST(AudioReceiver, ReadingWaitsFor60msAndRefillsAfterAnUnderrun) {
  const std::vector<std::uint8_t> stereo_packet = packet(2);
  std::vector<std::int16_t> block(1920, 7);

  auto two = AudioReceiver::create(2);
  ASSERT_TRUE(two);
  two->push(0, stereo_packet);
  two->push(1, stereo_packet);
  EXPECT_EQ(two->read_stereo(block), 0u);
  EXPECT_EQ(block, std::vector<std::int16_t>(1920, 0));
  EXPECT_TRUE(two->refilling());
  EXPECT_EQ(two->samples().size(), 3840u);

  two->push(2, stereo_packet);
  std::vector<std::int16_t> front(two->samples().begin(), two->samples().begin() + 1920);
  EXPECT_EQ(two->read_stereo(block), 1920u);
  EXPECT_FALSE(two->refilling());
  EXPECT_EQ(block, front);

  // Mono: each sample doubled into left and right.
  auto mono = AudioReceiver::create(1);
  ASSERT_TRUE(mono);
  for (std::uint16_t seq = 0; seq < 3; ++seq) mono->push(seq, packet(1));
  std::vector<std::int16_t> mono_front(mono->samples().begin(), mono->samples().begin() + 960);
  EXPECT_EQ(mono->read_stereo(block), 1920u);
  for (std::size_t i = 0; i < 960; ++i) {
    ASSERT_EQ(block[2 * i], mono_front[i]) << i;
    ASSERT_EQ(block[2 * i + 1], mono_front[i]) << i;
  }
  EXPECT_EQ(mono->samples().size(), 1920u);

  // An underrun: what there is plays, the rest is silence, then it waits for 60 ms again.
  auto under = AudioReceiver::create(2);
  ASSERT_TRUE(under);
  under->samples().assign(500, 100);
  under->set_refilling(false);
  std::fill(block.begin(), block.end(), 7);
  EXPECT_EQ(under->read_stereo(block), 500u);
  EXPECT_EQ(block[499], 100);
  EXPECT_EQ(block[500], 0);
  EXPECT_EQ(block[1919], 0);
  EXPECT_TRUE(under->refilling());
  for (std::uint16_t seq = 0; seq < 2; ++seq) {
    under->push(seq, stereo_packet);
    EXPECT_EQ(under->read_stereo(block), 0u);  // a waiting read takes nothing and stays waiting
    EXPECT_TRUE(under->refilling());
  }
  under->push(2, stereo_packet);
  under->push(3, stereo_packet);
  under->push(4, stereo_packet);
  EXPECT_EQ(under->read_stereo(block), 1920u);
  EXPECT_FALSE(under->refilling());
}

// A lost packet is made up also when the reader has already played everything before it: the
// frame in its place is sound, not the silence of an empty queue.
TEST(AudioReceiver, AGapIsConcealedWhateverTheReaderHasPlayed) {
  const std::vector<std::uint8_t> p = packet(2);
  std::vector<std::int16_t> block(1920);
  auto r = AudioReceiver::create(2);
  ASSERT_TRUE(r);
  for (std::uint16_t seq = 0; seq < 3; ++seq) r->push(seq, p);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r->read_stereo(block), 1920u);
  ASSERT_TRUE(r->samples().empty());
  r->push(4, p);  // 3 is lost
  EXPECT_EQ(r->samples().size(), 2 * 1920u);
  EXPECT_EQ(r->next_seq(), 5);
}

TEST(AudioReceiver, PacketsMakeAndRemakeTheReceiver) {
  std::optional<AudioReceiver> slot;
  std::vector<std::int16_t> block(1920, 7);
  EXPECT_EQ(read_stereo(slot, block), 0u);
  EXPECT_EQ(block, std::vector<std::int16_t>(1920, 0));

  const auto stereo = packet(2);
  const auto mono = packet(1);
  varoproto::Bytes d1 = varoproto::datagram::encode_audio(5, false, 2, stereo);
  receive_packet(slot, *varoproto::datagram::decode_audio(d1));
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->channels(), 2);
  EXPECT_EQ(slot->samples().size(), 1920u);
  // The host switched to mono: a fresh receiver, numbering from this packet.
  varoproto::Bytes d2 = varoproto::datagram::encode_audio(9, false, 1, mono);
  receive_packet(slot, *varoproto::datagram::decode_audio(d2));
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->channels(), 1);
  EXPECT_EQ(slot->samples().size(), 960u);
  EXPECT_TRUE(slot->refilling());
  EXPECT_EQ(slot->next_seq(), 10);
}

}  // namespace
}  // namespace varoaudio
