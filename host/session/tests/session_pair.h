// A host session on a real link session pair on loopback, with a client end that speaks raw
// control texts and keeps what the host sends (messages, frames, pointer datagrams).
#pragma once

#include <gtest/gtest.h>

#include <fstream>

#include "testkit/link_pair.h"
#include "fake_neighbours.h"
#include "host/session/session.h"
#include "testkit/testkit.h"
#include "protocol/datagram.h"
#include "protocol/hevc.h"
#include "protocol/video_frame.h"

namespace varopane::host::test {

using namespace std::chrono_literals;
using varolink::Inbound;
using varolink::testing::Devices;
using varolink::testing::LoopbackUdpIo;
using varolink::testing::SessionEnd;
using varoproto::ControlMessage;
using varoproto::Kind;

// A small window's hello, asking for `features`.
inline varoproto::ClientHello small_hello(std::vector<std::string> features = {}) {
  varoproto::ClientHello h;
  h.features = std::move(features);
  // The name carries a terminal escape sequence (ESC followed by "[31m", red text), so a hello
  // built here also exercises how the host treats control characters in a name the client chose.
  h.deviceName = "Scripted \x1b[31mclient";
  // One sixth of the display that SessionPair sets up in each direction (1920 / 6 = 320, 1080 / 6
  // = 180), so the aspect ratio is the same.
  h.viewport = {320, 180, 1.0, "window"};
  h.codecs = {"hevc"};
  h.platform = "linux";
  return h;
}


// A host session on a real LinkSession, and a client end that speaks raw control texts.
class SessionPair {
 public:
  explicit SessionPair(RunOptions options = pattern_options()) {
    services = std::make_shared<FakeServices>();
    HostDisplay d;
    d.id = 7;
    d.friendly_name = "Main";
    d.right = 1920;
    d.bottom = 1080;
    d.refresh_hz = 60;
    d.primary = true;
    services->displays = {d};
    // The parameter hides the member of the same name, hence `this->`. The public fields can still
    // be changed between construction and start(), which hands them to the session.
    this->options = std::make_shared<RunOptions>(std::move(options));
  }
  ~SessionPair() {
    if (session) {
      // The session holds raw pointers to `privacy` and `power`, which are destroyed after this
      // body. Closing from the client end and waiting lets the session finish with them first.
      // Without a started session there is nothing to end.
      client.session->close(varolink::CloseCode::ClosedByPeer, "closed");
      wait_ended();
    }
  }

  static RunOptions pattern_options() {
    // Static, so a test can take these options, change a field and pass the result to the
    // constructor.
    RunOptions o;
    o.name = "test host";
    o.source = CaptureSource::test_pattern;
    o.input = InputMode::dry_run;
    o.encoder_speed = 100;
    return o;
  }

  // Connects and starts the host session with the link's inbox still in the link.
  void start() {
    auto host_io = std::make_shared<LoopbackUdpIo>();
    auto client_io = std::make_shared<LoopbackUdpIo>();
    // Read before `host_io` is moved into the host end, because the client needs the port to
    // connect.
    auto port = host_io->port();
    host.serve(std::move(host_io), devices.host_config(), impair);
    // Accepting blocks until the client has connected and sent its first byte, while connect()
    // runs on this thread, so the two ends need separate threads.
    std::thread accepting([&] { accepted = accept_host(); });
    ASSERT_TRUE(client.connect(std::move(client_io), port, devices.client_config()));
    accepting.join();
    ASSERT_TRUE(accepted);
    SessionNeighbours n;
    n.options = options;
    n.services = services;
    n.privacy = &privacy;
    n.display_capture = display_capture;
    n.encoders = encoders;
    n.graphics = graphics;
    n.clock = clock;
    n.power = &power;
    n.sound = sound;
    session = session::start(host.rt.executor(), host.session, n, hand_over);
    ASSERT_TRUE(session);
  }

  // The text goes out as given, so a test can send malformed control messages. A failed assertion
  // leaves only this function; the calling test carries on.
  void send(const std::string& text) { ASSERT_TRUE(client.send_control(text)) << text; }
  void send(const ControlMessage& m) { send(m.encode()); }

  // The next control message of kind `k` from the host; the others are kept in `seen`.
  std::optional<ControlMessage> next(Kind k, std::chrono::milliseconds limit = 20s) {
    // One deadline covers the whole call, so unrelated items don't extend it: with a limit of 200
    // ms and another message after 150 ms, the next wait gets at most 50 ms.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto item = client.next(left);
      if (!item) return std::nullopt;
      if (auto* f = std::get_if<Inbound::Frame>(&item->item)) {
        frames.push_back(std::move(f->bytes));
        continue;
      }
      if (auto* d = std::get_if<Inbound::Datagram>(&item->item)) {
        // Audio is tried first. What doesn't decode as audio is tried as a general datagram, of
        // which only cursor bodies are kept.
        if (auto a = varoproto::datagram::decode_audio(d->bytes)) {
          sound_packets.push_back({a->seq, a->microphone, a->channels});
          continue;
        }
        if (auto dg = varoproto::Datagram::decode(d->bytes))
          if (auto* cur = std::get_if<varoproto::Cursor>(&dg->body)) cursors.push_back(*cur);
        continue;
      }
      auto* c = std::get_if<Inbound::Control>(&item->item);
      if (!c) {
        // The end of the link gives the same empty result as a timeout, so a caller can't tell
        // them apart from the return value.
        if (std::holds_alternative<Inbound::Ended>(item->item)) return std::nullopt;
        continue;
      }
      auto m = ControlMessage::decode(varolink::testing::text_of(c->bytes));
      if (!m) continue;
      // Recorded before the comparison, so the returned message is counted too. Only the kind is
      // stored: the body of a message passed over here is gone, and a later next() for that kind
      // waits for a new one.
      seen.push_back(m->kind());
      if (m->kind() == k) return std::move(*m);
    }
    return std::nullopt;
  }
  size_t seen_count(Kind k) const { return size_t(std::count(seen.begin(), seen.end(), k)); }

  // Frames until `n` were received (other items are handled as in `next`).
  bool collect_frames(size_t n, std::chrono::milliseconds limit = 30s) {
    // `n` is a total that includes frames gathered by earlier calls: with 10 already in `frames`,
    // asking for 15 waits for 5 more. Waiting in 200 ms slices rechecks the count regularly, and
    // can overrun the limit by about one slice.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (frames.size() < n && std::chrono::steady_clock::now() < deadline) next(Kind::Pong, 200ms);
    return frames.size() >= n;
  }

  std::optional<varoproto::HostWelcome> hello(varoproto::ClientHello h = small_hello()) {
    send(ControlMessage(h));
    auto w = next(Kind::Welcome);
    if (!w) return std::nullopt;
    return *w->get<Kind::Welcome>();
  }

  bool wait_ended(std::chrono::milliseconds limit = 20s) {
    return varo::testkit::wait_until(
        [&] {
          // The session's own flag isn't enough: its marks in `power` and `privacy` must also be
          // back at zero. Needs a session that start() has created.
          return session->ended.load() && power.watching_clients.load() == 0 && privacy.live_sessions.load() == 0;
        },
                                     limit);
  }

  std::shared_ptr<FakeServices> services;
  std::shared_ptr<RunOptions> options;
  // Read by start() when the host begins to serve; setting it later has no effect.
  std::optional<varolink::Impairments> impair;
  std::shared_ptr<varoplatform::DisplayCapture> display_capture;
  std::shared_ptr<varoplatform::EncoderRegistry> encoders;  // none: the GPU encoders libavcodec finds, then libx265
  std::shared_ptr<varoplatform::Graphics> graphics;
  varo::Clock* clock = &varo::real_clock();
  uint64_t max_frames = 30;
  privacy::Marks privacy;
  power::Marks power;
  HandOver hand_over{std::make_shared<SessionSlot>(), std::make_shared<SessionSlot>(), true};
  Devices devices;
  SessionEnd host;
  SessionEnd client;
  std::shared_ptr<HostSession> session;
  std::vector<Kind> seen;
  std::vector<varolink::Bytes> frames;
  std::vector<varoproto::Cursor> cursors;
  struct SoundPacket {
    uint16_t seq;
    bool microphone;
    uint8_t channels;
  };
  std::vector<SoundPacket> sound_packets;
  varoplatform::sound::SoundBackend sound;  // empty: PulseAudio

 private:
  // Written on the accepting thread and read only after the join, so it needs no lock.
  bool accepted = false;
  bool accept_host() {
    using varolink::testing::run_for;
    // Each step checks two layers, the result of run_for itself and then the result it holds,
    // before dereferencing both.
    auto conn = run_for(host.rt, host.endpoint->accept());
    if (!conn || !*conn) return false;
    auto c = **conn;
    auto stream = run_for(host.rt, c->accept_bidi());
    if (!stream || !*stream) return false;
    // The client's stream opens with one byte ahead of the control messages. It is consumed here
    // so that LinkSession starts reading after it; its value isn't checked.
    std::uint8_t marker = 0;
    auto read = run_for(host.rt, c->read_exact(**stream, std::span<std::uint8_t>(&marker, 1)));
    if (!read || !*read) return false;
    varolink::SessionSetup setup;
    setup.connection = c;
    setup.control_stream = **stream;
    setup.peer_id = varolink::identity::peer_device_id(*c)->hex();
    // Differs from the deviceName in small_hello, so a test can tell which of the two names the
    // host used.
    setup.peer_name = "link name";
    setup.path = host.path;
    setup.sends_frames = true;
    setup.max_frames = max_frames;
    host.session = varolink::LinkSession::start(host.rt.executor(), std::move(setup));
    return true;
  }
};

// Every frame decodes with ffmpeg, which reads the whole run as one HEVC stream.
inline void expect_frames_decode(const std::vector<varolink::Bytes>& frames, size_t* decoded_count) {
  varo::testkit::TempDir dir;
  auto file = dir / "stream.hevc";
  std::ofstream out(file, std::ios::binary);
  for (auto& bytes : frames) {
    auto f = varoproto::VideoFrame::decode(bytes);
    // A failure here returns before `decoded_count` is written, so callers should initialise it.
    ASSERT_TRUE(f.ok());
    std::vector<std::vector<uint8_t>> sets(f->parameter_sets.begin(), f->parameter_sets.end());
    // Parameter sets travel beside the picture data in each frame; joining them in Annex B form
    // lets the frames be appended to one plain stream file.
    auto au = varoproto::hevc::to_annex_b(sets, f->data);
    ASSERT_TRUE(au.has_value());
    out.write(reinterpret_cast<const char*>(au->data()), std::streamsize(au->size()));
  }
  // Flushes the file before the tools below read it by name.
  out.close();
  // With -xerror ffmpeg stops with a failing exit code on a decoding error, and 2>&1 puts its
  // messages into the output shown on failure.
  auto r = varo::testkit::run_command("ffmpeg -v error -xerror -i " + file.string() + " -f null - 2>&1");
  EXPECT_EQ(r.code, 0) << r.output;
  // -count_frames makes ffprobe decode the stream and print a bare number. Output that doesn't
  // start with a number becomes 0.
  auto probe = varo::testkit::run_command("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of "
                                          "csv=p=0 " + file.string());
  *decoded_count = size_t(std::strtoul(probe.output.c_str(), nullptr, 10));
}

}  // namespace varopane::host::test
