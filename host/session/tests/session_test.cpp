// The host session over a real link session pair on loopback, with a scripted client sending
// raw control texts: hello and welcome, the stream's frames decoding, the settings messages,
// the loop's kind and datagram rules, and the session's end in order.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "base/log.h"
#include "host/system/desktop.h"
#include "platform/system/desktop.h"
#include "platform/x11/sim_display_capture.h"
#include "session_pair.h"

namespace varopane::host {
namespace {

using namespace std::chrono_literals;
using test::expect_frames_decode;
using test::SessionPair;
using test::small_hello;
using varolink::Inbound;
using varoproto::ControlMessage;
using varoproto::Kind;

TEST(HostSession, HelloGetsWelcomeWithTheStreamAndFramesDecode) {
  varo::log::Capture log;
  SessionPair pair;
  pair.start();
  auto hello = small_hello();
  hello.features = {"quality", "mouse", "mouse", "nonsense", "displays", "region", "hdr", "windowList", "audio", "clipboard"};
  auto welcome = pair.hello(hello);
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->protocolVersion, 1);
  EXPECT_EQ(welcome->hostName, "test host");
  EXPECT_EQ(welcome->inputMode, "dry-run");
  EXPECT_EQ(welcome->platform, "linux");
  // The table's order, each once; no region or window list for the test pattern; HDR can be;
  // sound, as the host allows it; no clipboard on this host yet.
  EXPECT_EQ(welcome->features, (std::vector<std::string>{"displays", "audio", "mouse", "hdr", "quality"}));
  EXPECT_EQ(welcome->stream.codec, "hevc");
  EXPECT_EQ(welcome->stream.source, "test-pattern");
  EXPECT_EQ(welcome->stream.width, 320);
  EXPECT_EQ(welcome->stream.height, 180);
  EXPECT_EQ(welcome->stream.fps, 60);
  EXPECT_EQ(welcome->stream.generation, 1);
  auto wake = pair.next(Kind::Wake);
  ASSERT_TRUE(wake);
  EXPECT_EQ(wake->get<Kind::Wake>()->mac, "02:00:00:00:00:01");
  auto displays = pair.next(Kind::Displays);
  ASSERT_TRUE(displays);
  EXPECT_EQ(displays->get<Kind::Displays>()->current, 7u);

  // The device name is cleaned before it names the client; log lines quote it escaped.
  EXPECT_EQ(pair.session->fmt_status(), "Scripted [31mclient: 320x180 test-pattern on display 7");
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
  EXPECT_EQ(decoded, pair.frames.size());

  // A second hello: a second welcome, no second wake.
  auto again = pair.hello(hello);
  ASSERT_TRUE(again);
  pair.send(ControlMessage(varoproto::ClockPing{5, 1}));
  ASSERT_TRUE(pair.next(Kind::Pong));
  EXPECT_EQ(pair.seen_count(Kind::Wake), 1u);
  EXPECT_EQ(pair.seen_count(Kind::Welcome), 2u);
}

// After the first welcome the client hears "wake", then the display list; the pointer thread
// starts only after that (its first act is to open the pointer source).
TEST(HostSession, AfterTheWelcomeComeTheWakeThenTheDisplaysThenThePointer) {
  SessionPair pair;
  std::atomic<int> opened{0};
  std::atomic<bool> displays_before{false};
  pair.services->pointer = [&]() -> std::unique_ptr<varoplatform::PointerSource> {
    std::lock_guard lk(pair.session->mu);
    displays_before = pair.session->state.sent_displays.has_value();
    opened += 1;
    return nullptr;
  };
  pair.start();
  ASSERT_TRUE(pair.hello(small_hello({"displays"})));
  ASSERT_TRUE(pair.next(Kind::Displays));
  ASSERT_TRUE(varo::testkit::wait_until([&] { return opened.load() > 0; }, 10s));
  EXPECT_TRUE(displays_before) << "the pointer thread started before the display list went";
  std::vector<Kind> order;
  for (Kind k : pair.seen)
    if (k == Kind::Welcome || k == Kind::Wake || k == Kind::Displays) order.push_back(k);
  EXPECT_EQ(order, (std::vector<Kind>{Kind::Welcome, Kind::Wake, Kind::Displays}));
}

// A host that shows its display but cannot capture it, as one with no X display to open, streams
// the test pattern; the welcome's stream names it, which is how the client learns there is no
// desktop behind the picture.
TEST(HostSession, AHostWhoseDisplayCannotBeCapturedNamesTheTestPatternInItsWelcome) {
  for (bool with_capture : {false, true}) {
    SCOPED_TRACE(with_capture ? "the display cannot be opened" : "no display capture");
    varo::log::Capture log;
    varo::VirtualClock clock;
    auto options = SessionPair::pattern_options();
    options.source = CaptureSource::display;
    SessionPair pair(options);
    pair.services->displays = {};  // no monitors listed, as without an X display
    if (with_capture) {
      auto desk = std::make_shared<varoplatform::SimDisplayCapture>(clock);
      varoplatform::DisplayOutput output;
      output.right = 640;
      output.bottom = 360;
      desk->add_output(output);
      desk->fail_opens(1000, "no X display: cannot open the X display (none)");
      pair.display_capture = desk;
      pair.clock = &clock;
    }
    pair.start();
    auto welcome = pair.hello();
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->stream.source, "test-pattern");
    EXPECT_TRUE(log.contains("capture failed: ")) << "the host log says why";
    if (with_capture) EXPECT_TRUE(log.contains("no X display"));
    ASSERT_TRUE(pair.collect_frames(3));
  }
}

TEST(HostSession, HellosThatCannotBeServedAreAnsweredWithBye) {
  struct Case {
    std::function<void(varoproto::ClientHello&)> change;
    std::string reason;
  };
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
    EXPECT_EQ(pair.seen_count(Kind::Welcome), 0u);
    // The writer closes the link 150 ms after the bye; the host's session then ends.
    auto ended = pair.client.next_of<Inbound::Ended>();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->reason, "closed_by_peer");
    EXPECT_TRUE(pair.wait_ended());
    EXPECT_TRUE(log.contains("session: hello from")) << "the hello is logged before it is refused";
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
  EXPECT_GT(pong->get<Kind::Pong>()->hostTime, 1'600'000'000'000'000);
  for (auto& c : cases) {
    if (!c.line.empty()) {
      EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
  }
  // The test pattern takes no region: nothing was stored.
  std::lock_guard lk(pair.session->mu);
  EXPECT_FALSE(pair.session->state.region);
}

// What counts as the client's activity (the idle limit's clock) and as its input (the window
// follower's): each message on the session's own clock, one second after the one before.
TEST(HostSession, EachMessageCountsAsActivityOrInputAsItsKindSays) {
  varo::VirtualClock clock;
  SessionPair pair;
  pair.clock = &clock;
  pair.start();
  ASSERT_TRUE(pair.hello());
  struct Case {
    std::string text;
    bool activity;
    bool input;
  };
  const Case cases[] = {
      {ControlMessage(varoproto::KeyEvent{4, true, 0}).encode(), true, true},
      {R"({"b":{"text":"hi"},"t":"text"})", true, false},
      {R"({"b":{"text":"copied"},"t":"clipboard"})", false, false},
      {R"({"b":{"fps":30.0},"t":"stats"})", false, false},
      {R"({"b":{"enabled":true},"t":"displayPreviews"})", false, false},
      {R"({"t":"keyframe"})", false, false},
      {R"({"b":{"x":0,"y":0,"width":0.5,"height":0.5},"t":"region"})", true, false},
  };
  uint32_t id = 0;
  for (auto& c : cases) {
    clock.advance(1s);
    const auto at = clock.now();
    pair.send(c.text);
    pair.send(fmt::format(R"({{"b":{{"id":{},"clientTime":1}},"t":"ping"}})", ++id));
    ASSERT_TRUE(pair.next(Kind::Pong)) << c.text;
    std::lock_guard lk(pair.session->activity_mu);
    EXPECT_EQ(pair.session->last_activity == at, c.activity) << c.text;
    EXPECT_EQ(pair.session->last_input == std::optional(at), c.input) << c.text;
  }
}

// The hello's device name names the client as sent, once cleaned (empty stays empty); a later
// hello renames it.
TEST(HostSession, TheHellosDeviceNameNamesTheClient) {
  SessionPair pair;
  pair.start();
  EXPECT_EQ(pair.session->info().client_name, "link name") << "the link's name until the hello";
  struct Case {
    std::string sent;
    std::string name;
  };
  for (auto& c : {Case{"Pad", "Pad"}, Case{"", ""}, Case{" \u200f Tab\t ", "Tab"}}) {
    auto hello = small_hello();
    hello.deviceName = c.sent;
    ASSERT_TRUE(pair.hello(hello)) << c.sent;
    EXPECT_EQ(pair.session->info().client_name, c.name) << c.sent;
  }
  EXPECT_TRUE(pair.session->fmt_status().starts_with("Tab: "));
}

// Control messages up to the link's limit of 1,048,576 bytes are written; one byte more is
// dropped without a word, and the writer goes on with the next.
TEST(HostSession, ControlMessagesOverTheLimitAreDroppedAndTheWriterGoesOn) {
  varo::log::Capture log;
  SessionPair pair;
  pair.start();
  const size_t overhead = ControlMessage::make<Kind::Clipboard>({""}).encode().size();
  auto sized = [&](size_t bytes, char fill) {
    auto m = ControlMessage::make<Kind::Clipboard>({std::string(bytes - overhead, fill)});
    EXPECT_EQ(m.encode().size(), bytes);
    return m;
  };
  session::send_control(*pair.session, sized(1'048'576, 'a'));
  session::send_control(*pair.session, sized(1'048'577, 'b'));
  session::send_control(*pair.session, ControlMessage::make<Kind::Clipboard>({"after"}));
  std::vector<std::string> texts;
  for (int i = 0; i < 2; ++i) {
    auto m = pair.next(Kind::Clipboard);
    ASSERT_TRUE(m);
    texts.push_back(m->get<Kind::Clipboard>()->text);
  }
  ASSERT_EQ(texts[0].size(), 1'048'576 - overhead);
  EXPECT_EQ(texts[0].front(), 'a');
  EXPECT_EQ(texts[1], "after");
  EXPECT_FALSE(log.contains("control message")) << "the writer drops it without a word";
}

TEST(HostSession, InputAndDatagramsReachTheInjector) {
  SessionPair pair;
  pair.start();
  using varoproto::Datagram;
  auto dg = [&](uint16_t seq, Datagram::Body b) { pair.client.session->send_datagram(Datagram{seq, b}.encode()); };
  pair.send(ControlMessage(varoproto::KeyEvent{4, true, 0}));
  pair.send(R"({"t":"text","b":{"text":"hi"}})");
  // Positions 10, 9, 10, 11: only 10 and 11 move the pointer.
  for (uint16_t seq : {10, 9, 10, 11}) dg(seq, varoproto::PointerPosition{uint16_t(seq * 100), 5});
  dg(1, varoproto::Wheel{0, -3});
  dg(2, varoproto::Zoom{1.5f, 2});
  // A pen while no pen is offered: logged and not injected.
  varo::log::Capture log;
  pair.send(ControlMessage(varoproto::PenState{}));
  pair.send(R"({"t":"ping","b":{"id":1,"clientTime":1}})");
  ASSERT_TRUE(pair.next(Kind::Pong));
  auto& j = pair.services->journal;
  // Datagrams keep no order among themselves: wait for the last of each kind.
  ASSERT_TRUE(varo::testkit::wait_until(
      [&] { return j.count("wheel 0 -3") == 1 && j.count("gesture 0 1.5 2") == 1 && j.count("place 1100 5") == 1; },
      5s));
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
  // The stream message can reach the client before the host has written its line.
  EXPECT_TRUE(varo::testkit::wait_until([&] { return log.contains(" (kept)"); }, 10s));
  EXPECT_TRUE(log.has("session: 57 frames a second asked for"));

  // A quality with only a new bitrate at the same size changes it in place.
  uint64_t before = builds();
  pair.send(R"({"t":"quality","b":{"bitrate":300000}})");
  stream = pair.next(Kind::Stream);
  ASSERT_TRUE(stream);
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
  auto first = varoproto::VideoFrame::decode(pair.frames[0]);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->key);
}

TEST(HostSession, TheHostsOwnByeClosesTheLinkWithTheCodeItCarries) {
  // At shutdown the link host closes the connection with its own code; should the writer's
  // close come first, the client must still read the host's shutdown, not a plain close.
  SessionPair pair;
  pair.start();
  ASSERT_TRUE(pair.hello(small_hello()));
  session::send_bye(*pair.session, "the host is shutting down", varolink::CloseCode::HostShutdown);
  auto bye = pair.next(Kind::Bye);
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->get<Kind::Bye>()->reason, "the host is shutting down");
  auto ended = pair.client.next_of<Inbound::Ended>();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, "host_shutdown");
  EXPECT_TRUE(pair.wait_ended());
}

TEST(HostSession, ByeEndsTheSessionInOrderAndGivesEverythingBack) {
  varo::log::Capture log;
  SessionPair pair;
  pair.options->input = InputMode::inject;
  pair.start();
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
  ASSERT_TRUE(varo::testkit::wait_until([&] { return log.has("session: ended"); }, 5s));
  auto& j = pair.services->journal;
  // The order of the end: controllers, input, keep-awake, covers; then the log line.
  auto unplugged = j.index("gamepads unplugged");
  auto released = j.index("release all");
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
  EXPECT_EQ(c.x, 32768);
  EXPECT_EQ(c.y, 32768);
  EXPECT_TRUE(c.on_display);
  EXPECT_FALSE(c.in_picture) << "the pattern never reports the pointer, so the client draws it";
  EXPECT_EQ(c.shape, 0u) << "no shape is known without a pointer source";
}

// A pointer that reads as hidden is hidden for the client too, with its place on the picture;
// only a system host whose console shows another desktop than the ordinary one (the lock
// screen, where the pointer reads as hidden) counts it as showing.
TEST(HostSession, AHiddenPointerShowsOnlyWhileAnotherDesktopTakesInput) {
  struct HiddenPointer final : varoplatform::PointerSource {
    varo::Result<varoplatform::PointerState> pointer() override {
      return varoplatform::PointerState{false, 0, 480, 270};
    }
    std::optional<varoplatform::PointerIcon> icon(uint64_t) override { return std::nullopt; }
  };
  struct Case {
    std::optional<std::string> desktop;  // none: a host that follows no desktops
    bool on_display;
  };
  for (auto& c : {Case{std::nullopt, false}, Case{"Default", false}, Case{"Winlogon", true}}) {
    struct Unfollow {
      ~Unfollow() { desktop::process().follow_desktops(nullptr); }
    } unfollow;
    if (c.desktop) {
      auto desks = std::make_shared<varoplatform::SimDesktops>();
      desks->show(*c.desktop);
      desktop::process().follow_desktops(desks);
    }
    SessionPair pair;
    pair.options->input = InputMode::inject;
    pair.services->pointer = [] { return std::make_unique<HiddenPointer>(); };
    pair.start();
    ASSERT_TRUE(pair.hello());
    ASSERT_TRUE(varo::testkit::wait_until(
        [&] {
          pair.next(Kind::Pong, 50ms);
          return !pair.cursors.empty();
        },
        20s));
    auto& first = pair.cursors.front();
    EXPECT_EQ(first.x, 16384);  // 480 of 1920
    EXPECT_EQ(first.y, 16384);  // 270 of 1080
    EXPECT_EQ(first.on_display, c.on_display) << c.desktop.value_or("no desktops followed");
    EXPECT_FALSE(first.in_picture);
  }
}

TEST(HostSession, AnEndingSessionDefersTheLockToANewerOneOrStartsTheWatch) {
  for (bool newer : {true, false}) {
    varo::log::Capture log;
    SessionPair pair;
    pair.privacy.lock_when_ended = true;
    if (newer) pair.hand_over.current->session = std::make_shared<HostSession>();
    pair.start();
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
    pair.session.reset();
  }
}

// On the session's own clock: a client silent for 299.9 s is kept, at 300 s it is told "bye"
// with the limit in words; a put-away client (video paused, previews on) counts as active.
TEST(HostSession, IdleLimitEndsTheSessionAtItsSecondAndNotWhilePutAway) {
  for (bool put_away : {false, true}) {
    varo::log::Capture log;
    varo::VirtualClock clock;
    SessionPair pair;
    pair.clock = &clock;
    pair.privacy.idle_minutes = 5;
    pair.start();
    auto hello = small_hello();
    hello.platform = "linux";
    ASSERT_TRUE(pair.hello(hello));
    if (put_away) {
      pair.send(R"({"b":{"enabled":true,"maxWidth":64,"intervalMs":10000},"t":"displayPreviews"})");
      pair.send(R"({"b":{"paused":true},"t":"videoPaused"})");
      ASSERT_TRUE(varo::testkit::wait_until([&] { return log.contains("session: video paused by the client"); }, 10s));
    }
    // Time only moves when the test moves it; the session's start is the last activity.
    varo::Clock::time_point started;
    {
      std::lock_guard lk(pair.session->activity_mu);
      started = pair.session->last_activity;
    }
    clock.advance_to(started + 299'900ms);
    pair.send(R"({"b":{"id":1,"clientTime":5},"t":"ping"})");
    ASSERT_TRUE(pair.next(Kind::Pong));
    EXPECT_EQ(pair.seen_count(Kind::Bye), 0u) << "299.9 s is under the limit";
    clock.advance_to(started + 300s);
    if (!put_away) {
      auto bye = pair.next(Kind::Bye, 10s);
      ASSERT_TRUE(bye);
      EXPECT_EQ(bye->get<Kind::Bye>()->reason, "no input for 5 minutes");
      EXPECT_TRUE(log.has("session: no input for 5 minute(s): ending it"));
    } else {
      // The session's own thread sees the moved clock: wait for its word.
      EXPECT_TRUE(varo::testkit::wait_until(
          [&] {
            return log.has("session: put away by the client (video paused, small pictures instead); not ended for "
                           "idleness meanwhile");
          },
          10s));
      clock.advance_to(started + 900s);
      pair.send(R"({"b":{"id":2,"clientTime":6},"t":"ping"})");
      ASSERT_TRUE(pair.next(Kind::Pong));
      EXPECT_EQ(pair.seen_count(Kind::Bye), 0u);
      // Previews off: no longer put away, and idleness counts from the last put-away second.
      pair.send(R"({"b":{"enabled":false},"t":"displayPreviews"})");
      pair.send(R"({"b":{"id":3,"clientTime":7},"t":"ping"})");
      ASSERT_TRUE(pair.next(Kind::Pong));
      clock.advance_to(started + 901s);
      ASSERT_TRUE(varo::testkit::wait_until(
          [&] { return log.has("session: no longer put away; idleness counts from now"); }, 10s));
      clock.advance_to(started + 1199s);
      pair.send(R"({"b":{"id":4,"clientTime":8},"t":"ping"})");
      ASSERT_TRUE(pair.next(Kind::Pong));
      EXPECT_EQ(pair.seen_count(Kind::Bye), 0u);
      clock.advance_to(started + 1201s);
      ASSERT_TRUE(pair.next(Kind::Bye, 10s));
    }
    pair.client.session->close(varolink::CloseCode::ClosedByPeer, "closed");
    ASSERT_TRUE(pair.wait_ended());
  }
}

TEST(HostSession, ImpairedPathCutsTheBitrateAndClimbsOnceClear) {
  varo::log::Capture log;
  SessionPair pair;
  // A long delay and a two-frame queue: two frames are still unacknowledged when the next
  // comes, however slowly this machine encodes (above 7 frames a second); once the path is
  // clear, a loaded machine that is late with one acknowledgement is not refused for it.
  pair.impair = varolink::Impairments{300ms, 20ms, 0.03};
  pair.max_frames = 2;
  pair.start();
  auto hello = small_hello();
  hello.viewport = {640, 360, 1.0, "window"};
  ASSERT_TRUE(pair.hello(hello));
  auto cut = [&] { return log.contains("keyframe requested, bitrate cut to"); };
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!cut() && std::chrono::steady_clock::now() < deadline) pair.next(Kind::Pong, 200ms);
  ASSERT_TRUE(cut());
  {
    std::lock_guard lk(pair.session->mu);
    EXPECT_LT(pair.session->state.bitrate, pair.session->state.target);
  }
  // A key frame follows each gap: the frames the client got decode as one stream.
  size_t had = pair.frames.size();
  ASSERT_TRUE(pair.collect_frames(had + 20, 60s));
  size_t decoded = 0;
  expect_frames_decode(pair.frames, &decoded);
  EXPECT_EQ(decoded, pair.frames.size());

  // A clear path: no refusal for 3 s, then the bitrate climbs back to its target.
  pair.host.impaired->set({});
  auto back = [&] {
    std::lock_guard lk(pair.session->mu);
    return pair.session->state.bitrate == pair.session->state.target;
  };
  deadline = std::chrono::steady_clock::now() + 60s;
  while (!back() && std::chrono::steady_clock::now() < deadline) pair.next(Kind::Pong, 200ms);
  EXPECT_TRUE(back());
}

}  // namespace
}  // namespace varopane::host