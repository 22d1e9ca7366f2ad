// The host session over a real link session pair on loopback, with a scripted client sending
// raw control texts: hello and welcome, the stream's frames decoding, the settings messages,
// the loop's kind and datagram rules, and the session's end in order.
#include <gtest/gtest.h>

#include <fstream>

#include "../../../link/varolink/tests/session_fixture.h"
#include "base/log.h"
#include "fake_neighbours.h"
#include "host/session.h"
#include "testkit/testkit.h"
#include "varoproto/datagram.h"
#include "varoproto/hevc.h"
#include "varoproto/video_frame.h"


namespace varopane {
namespace {

using namespace std::chrono_literals;
using varolink::Inbound;
using varolink::testing::Devices;
using varolink::testing::FakeUdpIo;
using varolink::testing::SessionEnd;
using varoproto::ControlMessage;
using varoproto::Kind;

// A hello the host accepts as it stands, with protocolVersion left at its default. Tests take a
// copy and change what they need; features stays empty here, so a test that depends on one, such
// as quality, has to name it.
varoproto::ClientHello small_hello() {
  varoproto::ClientHello h;
  // The ESC byte starts a terminal colour sequence. The first test relies on it: the status text
  // must lose the byte and keep the printable [31m, while the log must show it in escaped form.
  h.deviceName = "Scripted \x1b[31mclient";
  h.viewport = {320, 180, 1.0, "window"};
  h.codecs = {"hevc"};
  h.platform = "linux";
  return h;
}


// A host session on a real LinkSession, and a client end that speaks raw control texts.
class SessionPair {
 public:
  // The link is not touched until start(), so a test can still change options, impair or
  // max_frames after construction. Tests refer back to this display: id 7 is the current one in
  // the displays message, and 1920x1080 gives the pointer its middle.
  explicit SessionPair(RunOptions options = pattern_options()) {
    services = std::make_shared<test::FakeServices>();
    HostDisplay d;
    d.id = 7;
    d.friendly_name = "Main";
    d.right = 1920;
    d.bottom = 1080;
    d.refresh_hz = 60;
    d.primary = true;
    services->displays = {d};
    this->options = std::make_shared<RunOptions>(std::move(options));
  }
  // The running session holds raw pointers to this object's privacy and power, so the destructor
  // must see it end before the members go. A test that has already waited for the end resets
  // session, which skips this.
  ~SessionPair() {
    if (session) {
      client.session->close(varolink::CloseCode::ClosedByPeer, "closed");
      wait_ended();
    }
  }

  static RunOptions pattern_options() {
    RunOptions o;
    o.name = "test host";
    o.source = CaptureSource::test_pattern;
    o.input = InputMode::dry_run;
    o.encoder_speed = 100;
    return o;
  }

  // Connects and starts the host session with the link's inbox still in the link.
  void start() {
    auto host_io = std::make_shared<FakeUdpIo>();
    auto client_io = std::make_shared<FakeUdpIo>();
    // The port is read before host_io is moved into serve(), after which the pointer is empty.
    auto port = host_io->port();
    host.serve(std::move(host_io), devices.host_config(), impair);
    // Accepting runs on its own thread because connect() blocks this one and needs the host's side
    // to answer meanwhile.
    std::thread accepting([&] { accepted = accept_host(); });
    ASSERT_TRUE(client.connect(std::move(client_io), port, devices.client_config()));
    // The join comes before accepted is read, so the plain bool needs no lock.
    accepting.join();
    ASSERT_TRUE(accepted);
    SessionNeighbours n;
    n.options = options;
    n.services = services;
    n.privacy = &privacy;
    n.power = &power;
    session = session::start(host.rt.executor(), host.session, n, hand_over);
    ASSERT_TRUE(session);
  }

  void send(const std::string& text) { ASSERT_TRUE(client.send_control(text)) << text; }
  void send(const ControlMessage& m) { send(m.encode()); }

  // The next control message of kind `k` from the host; the others are kept in `seen`.
  std::optional<ControlMessage> next(Kind k, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Each wait gets just the time that remains, so a steady flow of frames cannot stretch the
      // overall limit.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto item = client.next(left);
      if (!item) return std::nullopt;
      if (auto* f = std::get_if<Inbound::Frame>(&item->item)) {
        frames.push_back(std::move(f->bytes));
        continue;
      }
      if (auto* d = std::get_if<Inbound::Datagram>(&item->item)) {
        if (auto dg = varoproto::Datagram::decode(d->bytes))
          if (auto* cur = std::get_if<varoproto::Cursor>(&dg->body)) cursors.push_back(*cur);
        continue;
      }
      auto* c = std::get_if<Inbound::Control>(&item->item);
      if (!c) {
        if (std::holds_alternative<Inbound::Ended>(item->item)) return std::nullopt;
        continue;
      }
      auto m = ControlMessage::decode(varolink::testing::text_of(c->bytes));
      if (!m) continue;
      // The kind is recorded before the comparison, so the message that is returned counts in
      // seen_count too.
      seen.push_back(m->kind());
      if (m->kind() == k) return std::move(*m);
    }
    return std::nullopt;
  }
  // Counts what next() has already read, not what may still be on its way. Tests that expect an
  // absence therefore wait for a pong first.
  size_t seen_count(Kind k) const { return size_t(std::count(seen.begin(), seen.end(), k)); }

  // Frames until `n` were received (other items are handled as in `next`).
  bool collect_frames(size_t n, std::chrono::milliseconds limit = 30s) {
    // Asking for a pong is just a way to run next(): with no ping open, each call reads for its
    // 200 ms and stores the frames it meets. Here n is the total size of frames, not a number to
    // add, and the result may exceed it.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (frames.size() < n && std::chrono::steady_clock::now() < deadline) next(Kind::Pong, 200ms);
    return frames.size() >= n;
  }

  // Sends the hello and waits for the welcome. The dereference is sound because next() returns a
  // message of the requested kind or nothing.
  std::optional<varoproto::HostWelcome> hello(varoproto::ClientHello h = small_hello()) {
    send(ControlMessage(h));
    auto w = next(Kind::Welcome);
    if (!w) return std::nullopt;
    return *w->get<Kind::Welcome>();
  }

  // Waits for two separate signs of the end: the session's own flag and the release of its
  // keep-awake count. The log line "session: ended" may come later still, so tests that need it
  // wait for it on its own. Needs a session that start() has set.
  bool wait_ended(std::chrono::milliseconds limit = 20s) {
    return varo::testkit::wait_until([&] { return power.watching_clients.load() == 0 && session->ended.load(); },
                                     limit);
  }

  std::shared_ptr<test::FakeServices> services;
  std::shared_ptr<RunOptions> options;
  // Read once when start() calls serve(), so it must be set before; later changes go through
  // host.impaired.
  std::optional<varolink::Impairments> impair;
  uint64_t max_frames = 30;
  privacy::Marks privacy;
  power::Marks power;
  // The slots are shared pointers, so a test can fill them after start() and the session still
  // finds the content when it ends.
  HandOver hand_over{std::make_shared<SessionSlot>(), std::make_shared<SessionSlot>(), true};
  Devices devices;
  SessionEnd host;
  SessionEnd client;
  std::shared_ptr<HostSession> session;
  std::vector<Kind> seen;
  std::vector<varolink::Bytes> frames;
  std::vector<varoproto::Cursor> cursors;

 private:
  bool accepted = false;
  // The host's half of the link's opening, run on the accepting thread: connection, control
  // stream, one marker byte, then the LinkSession. It gives up at the first step that fails, and
  // start() then reports it through accepted.
  bool accept_host() {
    using varolink::testing::run_for;
    // Two checks are needed after each run_for: the outer one for the wait itself, the inner one
    // for the operation's own result.
    auto conn = run_for(host.rt, host.endpoint->accept());
    if (!conn || !*conn) return false;
    auto c = **conn;
    auto stream = run_for(host.rt, c->accept_bidi());
    if (!stream || !*stream) return false;
    // The byte is taken off the stream before LinkSession gets it and its value is not looked at.
    // Left in place, it would stand in front of the first control message.
    std::uint8_t marker = 0;
    auto read = run_for(host.rt, c->read_exact(**stream, std::span<std::uint8_t>(&marker, 1)));
    if (!read || !*read) return false;
    varolink::SessionSetup setup;
    setup.connection = c;
    setup.control_stream = **stream;
    setup.peer_id = varolink::identity::peer_device_id(*c)->hex();
    setup.peer_name = "link name";
    setup.path = host.path;
    setup.sends_frames = true;
    setup.max_frames = max_frames;
    host.session = varolink::LinkSession::start(host.rt.executor(), std::move(setup));
    return true;
  }
};

// Every frame decodes with ffmpeg, which reads the whole run as one HEVC stream.
void expect_frames_decode(const std::vector<varolink::Bytes>& frames, size_t* decoded_count) {
  varo::testkit::TempDir dir;
  auto file = dir / "stream.hevc";
  std::ofstream out(file, std::ios::binary);
  for (auto& bytes : frames) {
    auto f = varoproto::VideoFrame::decode(bytes);
    ASSERT_TRUE(f.ok());
    // Parameter sets are written with the frame that carries them, so the file holds what a
    // decoder needs to start at a key frame.
    std::vector<std::vector<uint8_t>> sets(f->parameter_sets.begin(), f->parameter_sets.end());
    auto au = varoproto::hevc::to_annex_b(sets, f->data);
    ASSERT_TRUE(au.has_value());
    out.write(reinterpret_cast<const char*>(au->data()), std::streamsize(au->size()));
  }
  // Closing flushes the stream; without it ffmpeg could read a file that lacks its tail.
  out.close();
  // With -xerror a decoding error makes ffmpeg exit with a failure instead of carrying on, and
  // 2>&1 brings its message into r.output for the test report.
  auto r = varo::testkit::run_command("ffmpeg -v error -xerror -i " + file.string() + " -f null - 2>&1");
  EXPECT_EQ(r.code, 0) << r.output;
  // ffprobe counts the frames it really decoded, which catches frames that were dropped without an
  // error. Output that is no number becomes 0.
  auto probe = varo::testkit::run_command("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of "
                                          "csv=p=0 " + file.string());
  *decoded_count = size_t(std::strtoul(probe.output.c_str(), nullptr, 10));
}

TEST(HostSession, HelloGetsWelcomeWithTheStreamAndFramesDecode) {
  varo::log::Capture log;
  SessionPair pair;
  pair.start();
  auto hello = small_hello();
  hello.features = {"quality", "mouse", "mouse", "nonsense", "displays", "region", "hdr", "windowList"};
  auto welcome = pair.hello(hello);
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->protocolVersion, 1);
  EXPECT_EQ(welcome->hostName, "test host");
  EXPECT_EQ(welcome->inputMode, "dry-run");
  EXPECT_EQ(welcome->platform, "windows");
  // The table's order, each once; no region or window list for the test pattern; HDR can be.
  EXPECT_EQ(welcome->features, (std::vector<std::string>{"displays", "mouse", "hdr", "quality"}));
  EXPECT_EQ(welcome->stream.codec, "hevc");
  EXPECT_EQ(welcome->stream.source, "test-pattern");
  EXPECT_EQ(welcome->stream.width, 320);
  EXPECT_EQ(welcome->stream.height, 180);
  EXPECT_EQ(welcome->stream.fps, 60);
  EXPECT_EQ(welcome->stream.generation, 1);
  // The order of these two waits matters: next() drops what it passes over, so a displays message
  // sent ahead of the wake would be lost and the second wait would time out.
  auto wake = pair.next(Kind::Wake);
  ASSERT_TRUE(wake);
  EXPECT_EQ(wake->get<Kind::Wake>()->mac, "02:00:00:00:00:01");
  auto displays = pair.next(Kind::Displays);
  ASSERT_TRUE(displays);
  EXPECT_EQ(displays->get<Kind::Displays>()->current, 7u);

  // The device name is cleaned before it names the client; log lines quote it escaped.
  EXPECT_EQ(pair.session->fmt_status(), "Scripted [31mclient: 320x180 test-pattern");
  EXPECT_TRUE(log.contains(R"(session: hello from "Scripted \u{1b}[31mclient")") ||
              log.contains(R"(session: hello from "Scripted \x1b[31mclient")"))
      << "the peer's text is escaped in the log";
  EXPECT_TRUE(log.has("session: keys as sent (a PC keyboard)"));

  ASSERT_TRUE(pair.collect_frames(40));
  auto first = varoproto::VideoFrame::decode(pair.frames[0]);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->key);
  EXPECT_EQ(first->number, 0u);
  size_t decoded = 0;
  expect_frames_decode(pair.frames, &decoded);
  // Compared with the frames received rather than with 40, as collect_frames may have gathered
  // more.
  EXPECT_EQ(decoded, pair.frames.size());

  // A second hello: a second welcome, no second wake.
  auto again = pair.hello(hello);
  ASSERT_TRUE(again);
  // The ping is a fence: by the time its pong is read, whatever the host sent ahead of it is
  // already in seen, so the counts below cover both hellos.
  pair.send(ControlMessage(varoproto::ClockPing{5, 1}));
  ASSERT_TRUE(pair.next(Kind::Pong));
  EXPECT_EQ(pair.seen_count(Kind::Wake), 1u);
  EXPECT_EQ(pair.seen_count(Kind::Welcome), 2u);
}

TEST(HostSession, HellosThatCannotBeServedAreAnsweredWithBye) {
  struct Case {
    // Changes one field of an otherwise acceptable hello, so the refusal can have no other cause.
    std::function<void(varoproto::ClientHello&)> change;
    std::string reason;
  };
  // The second case also shows that codec names are compared by exact case: hevc is accepted in
  // the other tests, HEVC is not.
  const Case cases[] = {
      {[](auto& h) { h.protocolVersion = 2; }, "protocol version 2 not supported (host speaks 1)"},
      {[](auto& h) { h.codecs = {"HEVC"}; }, "client does not decode HEVC"},
  };
  for (auto& c : cases) {
    varo::log::Capture log;
    SessionPair pair;
    pair.start();
    auto hello = small_hello();
    c.change(hello);
    pair.send(ControlMessage(hello));
    auto bye = pair.next(Kind::Bye);
    ASSERT_TRUE(bye) << c.reason;
    EXPECT_EQ(bye->get<Kind::Bye>()->reason, c.reason);
    // next() noted each kind up to the bye, so a welcome sent before it would show here.
    EXPECT_EQ(pair.seen_count(Kind::Welcome), 0u);
    // The writer closes the link 150 ms after the bye; the host's session then ends.
    auto ended = pair.client.next_of<Inbound::Ended>();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->reason, "closed_by_peer");
    EXPECT_TRUE(pair.wait_ended());
    EXPECT_TRUE(log.contains("session: hello from")) << "the hello is logged before it is refused";
    // The refusal comes before any pipeline is built, so a client that cannot be served costs no
    // encoder.
    EXPECT_EQ(pair.session->builds.load(), 0u);
  }
}

TEST(HostSession, LoopKeepsGoingPastBadAndUnexpectedMessages) {
  varo::log::Capture log;
  SessionPair pair;
  pair.start();
  struct Case {
    std::string text;
    std::string line;  // the log line it gives
  };
  // No hello is sent in this test, so the loop must cope with these before a stream exists. The
  // messages go out back to back on one session: if one of them stopped the loop, the later log
  // lines and the pong would not appear. An empty line marks a case with no log check.
  const Case cases[] = {
      {R"({"t":"bye","b":{}})", "session: bad control message: "},
      {R"({"t":"hello2","b":{}})", "session: ignoring unknown control message \"hello2\""},
      {R"({"t":"welcome","b":{"protocolVersion":1,"hostName":"x","stream":{"codec":"hevc","width":1,"height":1,"fps":1,"bitrate":1,"source":"display","desktopWidth":1,"desktopHeight":1,"generation":1},"inputMode":"inject","features":[]}})",
       "session: unexpected welcome from client"},
      {R"({"t":"pong","b":{"id":1,"clientTime":2,"hostTime":3}})", "session: unexpected pong from client"},
      {R"({"t":"listWindows"})", "session: unexpected listWindows from client"},
      {R"({"t":"region","b":{"x":0,"y":0,"width":0.5,"height":0.5}})", ""},
      {R"({"t":"keyframe"})", "session: keyframe requested"},
  };
  for (auto& c : cases) pair.send(c.text);
  pair.send(R"({"t":"ping","b":{"id":77,"clientTime":123456}})");
  auto pong = pair.next(Kind::Pong);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->get<Kind::Pong>()->id, 77u);
  EXPECT_EQ(pong->get<Kind::Pong>()->clientTime, 123456);
  // id and clientTime must come back unchanged, but hostTime is the host's own clock at the moment
  // of answering, so the test can set just a lower bound.
  EXPECT_GT(pong->get<Kind::Pong>()->hostTime, 1'600'000'000'000'000);
  for (auto& c : cases)
    if (!c.line.empty()) EXPECT_TRUE(log.contains(c.line)) << c.line;
  // The test pattern takes no region: nothing was stored.
  std::lock_guard lk(pair.session->mu);
  EXPECT_FALSE(pair.session->state.region);
}

TEST(HostSession, InputAndDatagramsReachTheInjector) {
  SessionPair pair;
  pair.start();
  using varoproto::Datagram;
  // The sequence number is chosen by the caller, which lets the test send late and repeated
  // datagrams at will.
  auto dg = [&](uint16_t seq, Datagram::Body b) { pair.client.session->send_datagram(Datagram{seq, b}.encode()); };
  pair.send(ControlMessage(varoproto::KeyEvent{4, true, 0}));
  pair.send(R"({"t":"text","b":{"text":"hi"}})");
  // Positions 10, 9, 10, 11: only 10 and 11 move the pointer.
  for (uint16_t seq : {10, 9, 10, 11}) dg(seq, varoproto::PointerPosition{uint16_t(seq * 100), 5});
  // The numbers 1 and 2 are far below the last position's 11, yet the wheel and the zoom must both
  // arrive: they are not measured against the pointer's sequence.
  dg(1, varoproto::Wheel{0, -3});
  dg(2, varoproto::Zoom{1.5f, 2});
  // A pen while no pen is offered: logged and not injected.
  varo::log::Capture log;
  pair.send(ControlMessage(varoproto::PenState{}));
  // The pong shows that the loop has dealt with the control messages sent before it, so the pen's
  // log line can be checked straight away.
  pair.send(R"({"t":"ping","b":{"id":1,"clientTime":1}})");
  ASSERT_TRUE(pair.next(Kind::Pong));
  auto& j = pair.services->journal;
  // Datagrams travel apart from the control stream, so the pong says nothing about them and the
  // journal has to be polled.
  ASSERT_TRUE(varo::testkit::wait_until([&] { return j.count("wheel 0 -3") == 1; }, 5s));
  EXPECT_EQ(j.count("key 4 true"), 1u);
  EXPECT_EQ(j.count("text hi"), 1u);
  EXPECT_EQ(j.count("place 1000 5"), 1u);
  EXPECT_EQ(j.count("place 900 5"), 0u);
  EXPECT_EQ(j.count("place 1100 5"), 1u);
  EXPECT_EQ(j.count("gesture 0 1.5 2"), 1u) << "kind 4 is a zoom with its own phase";
  EXPECT_TRUE(log.has("session: a pen from a client that was not offered pens; ignored"));
  EXPECT_EQ(j.count("nudge"), 0u) << "no zero move in dry-run";
}

TEST(HostSession, SettingsMessagesRebuildOrChangeInPlace) {
  varo::log::Capture log;
  SessionPair pair;
  pair.start();
  auto hello = small_hello();
  // Asking for quality alone serves two checks: the quality message below is obeyed, and the hdr
  // message is refused because hdr was not offered.
  hello.features = {"quality"};
  ASSERT_TRUE(pair.hello(hello));
  auto builds = [&] { return pair.session->builds.load(); };
  EXPECT_EQ(builds(), 1u);

  // A viewport change rebuilds at the new size; the client hears of it with the next generation.
  pair.send(ControlMessage(varoproto::Viewport{640, 360, 1.0, "window"}));
  auto stream = pair.next(Kind::Stream);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->get<Kind::Stream>()->width, 640);
  EXPECT_EQ(stream->get<Kind::Stream>()->height, 360);
  EXPECT_EQ(stream->get<Kind::Stream>()->generation, 2);

  // 57 fps at the same size reuses the encoder.
  pair.send(ControlMessage(varoproto::FpsBody{57}));
  stream = pair.next(Kind::Stream);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->get<Kind::Stream>()->fps, 57);
  EXPECT_TRUE(log.contains(" (kept)"));
  EXPECT_TRUE(log.has("session: 57 frames a second asked for"));

  // A quality with only a new bitrate at the same size changes it in place.
  uint64_t before = builds();
  pair.send(R"({"t":"quality","b":{"bitrate":300000}})");
  stream = pair.next(Kind::Stream);
  ASSERT_TRUE(stream);
  // 300000 was asked for and 500000 comes back: a bitrate that is too low is raised to the host's
  // floor, not rejected.
  EXPECT_EQ(stream->get<Kind::Stream>()->bitrate, 500000);
  EXPECT_TRUE(log.has("session: quality 500 kbps"));
  EXPECT_TRUE(log.has("session: the stream now aims for 500 kbps"));
  EXPECT_EQ(builds(), before);

  // HDR was not offered: ignored.
  pair.send(R"({"t":"hdr","b":{"enabled":true}})");
  // Pausing twice logs once; resuming rebuilds.
  pair.send(R"({"t":"videoPaused","b":{"paused":true}})");
  pair.send(R"({"t":"videoPaused","b":{"paused":true}})");
  pair.send(R"({"t":"ping","b":{"id":2,"clientTime":1}})");
  ASSERT_TRUE(pair.next(Kind::Pong));
  EXPECT_TRUE(log.has("session: HDR asked for by a client that was not offered it; ignored"));
  EXPECT_EQ(log.count("session: video paused by the client; capture and encoding stop"), 1u);
  // The pong shows that the pause was read, not that the pipeline has stopped, so the stream's
  // absence is polled under the lock.
  ASSERT_TRUE(varo::testkit::wait_until(
      [&] {
        std::lock_guard lk(pair.session->mu);
        return !pair.session->state.running_stream.has_value();
      },
      10s))
      << "a paused session runs no stream";
  pair.send(R"({"t":"videoPaused","b":{"paused":false}})");
  stream = pair.next(Kind::Stream);
  ASSERT_TRUE(stream);
  EXPECT_TRUE(log.has("session: video resumed by the client"));
  // The resumed stream decodes from its first frame on.
  pair.frames.clear();
  ASSERT_TRUE(pair.collect_frames(10));
  // The earlier frames were cleared, so index 0 is the first one read after the stream message. It
  // must be a key frame, since a decoder starting here has nothing to refer back to.
  auto first = varoproto::VideoFrame::decode(pair.frames[0]);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->key);
}

TEST(HostSession, ByeEndsTheSessionInOrderAndGivesEverythingBack) {
  varo::log::Capture log;
  SessionPair pair;
  // The options object is shared with the session, so this works only before start(). Leaving
  // dry-run is what brings the zero pointer move checked at the end.
  pair.options->input = InputMode::inject;
  pair.start();
  // Both counts stand at 1 before any hello is sent: a session is counted from its start, not from
  // its welcome.
  EXPECT_EQ(pair.power.watching_clients.load(), 1);
  EXPECT_EQ(pair.privacy.live_sessions.load(), 1);
  auto hello = small_hello();
  hello.features = {"gamepad"};
  ASSERT_TRUE(pair.hello(hello));
  pair.send(R"({"t":"bye","b":{"reason":"user \u001b left"}})");
  auto ended = pair.client.next_of<Inbound::Ended>();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(pair.wait_ended());
  EXPECT_EQ(pair.privacy.live_sessions.load(), 0);
  EXPECT_EQ(pair.power.watching_clients.load(), 0);
  EXPECT_TRUE(log.has(R"(session: client said bye ("user \u{1b} left"))") ||
              log.has(R"(session: client said bye ("user \x1b left"))"));
  // This line comes last in the shutdown, after the flags wait_ended() looks at. Waiting for it
  // means the journal read below is complete.
  ASSERT_TRUE(varo::testkit::wait_until([&] { return log.has("session: ended"); }, 5s));
  auto& j = pair.services->journal;
  // The order of the end: controllers, input, keep-awake, covers; then the log line.
  auto unplugged = j.index("gamepads unplugged");
  auto released = j.index("release all");
  // A missing entry gives a negative index, which would pass the order check below as the smaller
  // number, so presence is checked first.
  ASSERT_GE(unplugged, 0);
  ASSERT_GE(released, 0);
  EXPECT_LT(unplugged, released);
  auto entries = j.entries();
  EXPECT_EQ(entries.back(), "covers refreshed");
  EXPECT_EQ(j.count("nudge"), 1u) << "one zero move at the start outside dry-run";
  // The pipeline thread is gone with its stream.
  std::lock_guard lk(pair.session->mu);
  EXPECT_FALSE(pair.session->state.running_stream);
  pair.session.reset();
}

TEST(HostSession, PointerReportsArriveAsFractionsOfThePicture) {
  SessionPair pair;
  pair.start();
  ASSERT_TRUE(pair.hello());
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (pair.cursors.empty() && std::chrono::steady_clock::now() < deadline) pair.next(Kind::Pong, 100ms);
  ASSERT_FALSE(pair.cursors.empty());
  // Dry-run: the injector's tracked pointer, the middle of the 1920x1080 display.
  auto& c = pair.cursors.front();
  // The pointer at 960 of 1920 and 540 of 1080 is halfway on both axes, and one half is 32768 in
  // this scale. The values are fractions, so they do not depend on the 320x180 stream.
  EXPECT_EQ(c.x, 32768);
  EXPECT_EQ(c.y, 32768);
  EXPECT_TRUE(c.on_display);
  EXPECT_FALSE(c.in_picture) << "the pattern never reports the pointer, so the client draws it";
  EXPECT_EQ(c.shape, 0u) << "no shape is known without a pointer source";
}

TEST(HostSession, AnEndingSessionDefersTheLockToANewerOneOrStartsTheWatch) {
  for (bool newer : {true, false}) {
    varo::log::Capture log;
    SessionPair pair;
    pair.privacy.lock_when_ended = true;
    // Another session object in the current slot stands for a client that connected later. It is
    // never started; its presence there is what the ending session has to notice.
    if (newer) pair.hand_over.current->session = std::make_shared<HostSession>();
    pair.start();
    // The test fills the slots itself. Without a newer session, both slots hold the same one, and
    // both must be empty after the end.
    pair.hand_over.own->session = pair.session;
    if (!newer) pair.hand_over.current->session = pair.session;
    pair.client.session->close(varolink::CloseCode::ClosedByPeer, "closed");
    ASSERT_TRUE(pair.wait_ended());
    ASSERT_TRUE(varo::testkit::wait_until([&] { return log.has("session: ended"); }, 5s));
    if (newer) {
      ASSERT_TRUE(varo::testkit::wait_until(
          [&] {
            return log.has("privacy: a new session took its place: this PC is not locked until the last session ends");
          },
          5s));
      EXPECT_TRUE(pair.privacy.lock_owed.load()) << "the lock stays owed for the newer session's end";
      EXPECT_FALSE(pair.hand_over.own->session) << "the session's own slot is emptied";
      EXPECT_EQ(pair.privacy.lock_ticket.load(), 0u) << "no lock thread";
      EXPECT_TRUE(pair.hand_over.current->session) << "the newer session stays current";
    } else {
      ASSERT_TRUE(varo::testkit::wait_until([&] { return pair.privacy.lock_ticket.load() == 1; }, 5s));
      EXPECT_FALSE(pair.hand_over.own->session);
      EXPECT_FALSE(pair.hand_over.current->session);
      // The watch waits 1.5 s, then, in dry-run, only says so and settles what was owed.
      ASSERT_TRUE(varo::testkit::wait_until(
          [&] { return log.has("privacy: the session ended; this PC would be locked now (not with --input dry-run)"); },
          10s));
      ASSERT_TRUE(varo::testkit::wait_until([&] { return !pair.privacy.lock_owed.load(); }, 5s));
    }
    // The session has ended, so dropping it here keeps the pair's destructor from closing the link
    // and waiting a second time.
    pair.session.reset();
  }
}

TEST(HostSession, ImpairedPathCutsTheBitrateAndClimbsOnceClear) {
  varo::log::Capture log;
  SessionPair pair;
  // A long delay and a one-frame queue: a frame is still unacknowledged when the next comes,
  // however slowly this machine encodes.
  pair.impair = varolink::Impairments{300ms, 20ms, 0.03};
  pair.max_frames = 1;
  pair.start();
  auto hello = small_hello();
  hello.viewport = {640, 360, 1.0, "window"};
  ASSERT_TRUE(pair.hello(hello));
  // Matches the log line written when a refused frame leads to both a key frame request and a
  // lower bitrate.
  auto cut = [&] { return log.contains("keyframe requested, bitrate cut to"); };
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!cut() && std::chrono::steady_clock::now() < deadline) pair.next(Kind::Pong, 200ms);
  ASSERT_TRUE(cut());
  {
    std::lock_guard lk(pair.session->mu);
    // The cut lowers bitrate and leaves target alone; target is the value the climb at the end of
    // the test has to reach again.
    EXPECT_LT(pair.session->state.bitrate, pair.session->state.target);
  }
  // A key frame follows each gap: the frames the client got decode as one stream.
  size_t had = pair.frames.size();
  // Asks for 20 frames beyond those already held, so the run that is decoded reaches past the cut.
  ASSERT_TRUE(pair.collect_frames(had + 20, 60s));
  size_t decoded = 0;
  // Decodes from the very first frame, gaps included. A frame that refers to one the client never
  // got would make ffmpeg fail, so this passes only if sending resumes with a key frame.
  expect_frames_decode(pair.frames, &decoded);
  EXPECT_EQ(decoded, pair.frames.size());

  // A clear path: no refusal for 3 s, then the bitrate climbs back to its target.
  pair.host.impaired->set({});
  auto back = [&] {
    std::lock_guard lk(pair.session->mu);
    return pair.session->state.bitrate == pair.session->state.target;
  };
  // The climb gets a fresh 60 s, as the first wait may have used up most of its own. The loop
  // keeps reading so that frames do not pile up at the client.
  deadline = std::chrono::steady_clock::now() + 60s;
  while (!back() && std::chrono::steady_clock::now() < deadline) pair.next(Kind::Pong, 200ms);
  EXPECT_TRUE(back());
}

}  // namespace
}  // namespace varopane
