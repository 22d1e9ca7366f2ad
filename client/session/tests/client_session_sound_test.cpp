// The client session's sound over a real QUIC session: the microphone's Opus packets with their
// own numbering, a microphone that cannot start, and the host's sound played only while it is on.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "session_pair.h"

namespace varopane::client::session {
namespace {

using namespace std::chrono_literals;
using testing::Pair;
using varolink::Bytes;
using varoproto::ControlMessage;
using varoproto::Kind;

std::vector<std::int16_t> tone(std::size_t samples, int channels = 1) {
  std::vector<std::int16_t> out(samples * channels);
  for (std::size_t i = 0; i < samples; ++i) {
    auto v = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440.0 * i / 48000.0));
    for (int c = 0; c < channels; ++c) out[i * channels + c] = v;
  }
  return out;
}

// The next datagram the host got: a microphone packet's sequence number, decoded by a real Opus
// decoder, or -1 for the pointer datagram used as a mark (and -2 for anything else).
int next_microphone_packet(Pair& pair, varoaudio::AudioDecoder& decoder) {
  auto bytes = pair.host_datagram_line();
  if (!bytes) return -3;
  if (auto packet = varoproto::datagram::decode_audio(*bytes)) {
    EXPECT_TRUE(packet->microphone);
    EXPECT_EQ(packet->channels, 1);
    auto pcm = decoder.decode(packet->opus);
    EXPECT_TRUE(pcm.ok());
    if (pcm) {
      EXPECT_EQ(pcm->size(), 960u);
    }
    return packet->seq;
  }
  auto d = varoproto::Datagram::decode(*bytes);
  return d && std::holds_alternative<varoproto::PointerDelta>(d->body) ? -1 : -2;
}

TEST(ClientSessionSound, MicrophonePacketsCarryTheirOwnCounterFromZero) {
  Pair pair;
  ASSERT_TRUE(pair.ready());
  auto& session = pair.session();
  auto decoder = varoaudio::AudioDecoder::create(1);
  ASSERT_TRUE(decoder.ok());
  auto mark = [&] { session.send_pointer(varoproto::PointerDelta{1, 0}); };

  session.send_microphone(tone(960));  // off: nothing
  ASSERT_TRUE(session.set_microphone(true));
  session.send_microphone(std::vector<std::int16_t>(960, 2));  // digital silence: not sent, not numbered
  auto samples = tone(1920);
  session.send_microphone(std::span(samples).first(1000));  // one frame; 40 samples wait
  mark();
  session.send_microphone(std::span(samples).subspan(1000, 920));  // with the 40: the second frame
  mark();
  EXPECT_EQ(next_microphone_packet(pair, *decoder), 0);
  EXPECT_EQ(next_microphone_packet(pair, *decoder), -1);
  EXPECT_EQ(next_microphone_packet(pair, *decoder), 1);
  EXPECT_EQ(next_microphone_packet(pair, *decoder), -1);

  ASSERT_TRUE(session.set_microphone(false));
  session.send_microphone(tone(960));
  mark();
  EXPECT_EQ(next_microphone_packet(pair, *decoder), -1);

  // On again: the numbering starts over.
  ASSERT_TRUE(session.set_microphone(true));
  session.send_microphone(tone(1920));
  EXPECT_EQ(next_microphone_packet(pair, *decoder), 0);
  EXPECT_EQ(next_microphone_packet(pair, *decoder), 1);

  pair.session().send(ControlMessage::make<Kind::Text>({"done"}));
  auto sent = pair.host_texts_until_mark("done");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1], ControlMessage::make<Kind::Mic>({true}).encode());
  EXPECT_EQ(sent[2], ControlMessage::make<Kind::Mic>({false}).encode());
  EXPECT_EQ(sent[3], ControlMessage::make<Kind::Mic>({true}).encode());
}

TEST(ClientSessionSound, AMicrophoneThatCannotStartIsReportedAndNotAnnounced) {
  SessionOptions options;
  options.microphone_encoder = []() -> varo::Result<varoaudio::AudioEncoder> {
    return varo::fail("no encoder for this test");
  };
  Pair pair(std::move(options));
  ASSERT_TRUE(pair.ready());
  auto started = pair.session().set_microphone(true);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "the microphone could not start: no encoder for this test");
  pair.session().send_microphone(tone(960));
  pair.session().send_pointer(varoproto::PointerDelta{1, 0});
  auto first = pair.host_datagram_line();
  ASSERT_TRUE(first);
  EXPECT_TRUE(varoproto::Datagram::decode(*first).has_value());  // the pointer: no sound went
  pair.mark("done");
  auto sent = pair.host_texts_until_mark("done");
  ASSERT_EQ(sent.size(), 1u);  // the hello; no "mic"
}

// Opus packets of a tone as the host sends them.
std::vector<Bytes> host_sound(int channels, std::uint16_t first_seq, int count) {
  auto encoder = varoaudio::AudioEncoder::create(channels, false, 96000);
  EXPECT_TRUE(encoder.ok());
  std::vector<Bytes> out;
  auto samples = tone(960 * count, channels);
  auto frames = encoder->push(samples);
  for (int i = 0; i < count; ++i) {
    auto opus = encoder->encode_frame(frames[i]);
    EXPECT_TRUE(opus.ok());
    out.push_back(varoproto::datagram::encode_audio(static_cast<std::uint16_t>(first_seq + i), false,
                                                    static_cast<std::uint8_t>(channels), *opus));
  }
  return out;
}

TEST(ClientSessionSound, HostSoundPlaysOnlyWhileOnAndAfter60msAtStartAndAfterAnUnderrun) {
  Pair pair;
  ASSERT_TRUE(pair.ready());
  auto& session = pair.session();
  std::uint16_t pointer_seq = 0;
  // The datagrams, then a pointer state behind them: once the window has that, they were handled.
  auto host_sends = [&](const std::vector<Bytes>& datagrams) {
    for (const auto& d : datagrams) pair.host_datagram(d);
    pair.host_pointer(++pointer_seq, 1);
    return pair.event_of<SessionEvent::Pointer>().has_value();
  };
  std::vector<std::int16_t> block(1920, 99);  // 20 ms of stereo

  ASSERT_TRUE(host_sends(host_sound(1, 0, 4)));  // sound is off: dropped
  session.set_sound(true);
  EXPECT_EQ(session.read_sound(block), 0u);
  EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](auto s) { return s == 0; }));

  ASSERT_TRUE(host_sends(host_sound(1, 10, 1)));
  EXPECT_EQ(session.read_sound(block), 0u);  // 20 ms buffered: waiting for 60
  // A microphone packet from the host is no sound of the host's.
  Bytes mic = varoproto::datagram::encode_audio(11, true, 1, host_sound(1, 0, 1)[0]);
  ASSERT_TRUE(host_sends({mic}));
  EXPECT_EQ(session.read_sound(block), 0u);
  ASSERT_TRUE(host_sends(host_sound(1, 11, 2)));
  EXPECT_EQ(session.read_sound(block), block.size());
  bool sounds = false;
  for (std::size_t i = 0; i < block.size(); i += 2) {
    ASSERT_EQ(block[i], block[i + 1]);  // mono on both sides
    sounds = sounds || block[i] != 0;
  }
  EXPECT_TRUE(sounds);

  // Two channels now: a new receiver, which waits for its own 60 ms.
  ASSERT_TRUE(host_sends(host_sound(2, 13, 1)));
  EXPECT_EQ(session.read_sound(block), 0u);
  ASSERT_TRUE(host_sends(host_sound(2, 14, 2)));
  EXPECT_EQ(session.read_sound(block), block.size());
  // The other two frames play; then an underrun, after which it waits for 60 ms again.
  EXPECT_EQ(session.read_sound(block), block.size());
  EXPECT_EQ(session.read_sound(block), block.size());
  EXPECT_EQ(session.read_sound(block), 0u);
  ASSERT_TRUE(host_sends(host_sound(2, 16, 1)));
  EXPECT_EQ(session.read_sound(block), 0u);
  ASSERT_TRUE(host_sends(host_sound(2, 17, 2)));
  EXPECT_EQ(session.read_sound(block), block.size());

  session.set_sound(false);
  ASSERT_TRUE(host_sends(host_sound(2, 19, 3)));
  EXPECT_EQ(session.read_sound(block), 0u);

  pair.mark("done");
  auto sent = pair.host_texts_until_mark("done");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], ControlMessage::make<Kind::Audio>({true}).encode());
  EXPECT_EQ(sent[2], ControlMessage::make<Kind::Audio>({false}).encode());
}

}  // namespace
}  // namespace varopane::client::session
