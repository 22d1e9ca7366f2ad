// The client session against a scripted host over a real QUIC session: the hello and welcome,
// the host's messages, pictures and pointer states as window events, clock pings, gamepads and
// pen, the writer's limits, "bye", and the end of the link stopping the session's tasks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/log.h"
#include "session_pair.h"
#include "protocol/clock_sync.h"
#include "protocol/video_frame.h"

namespace varopane::client::session {
namespace {

using namespace std::chrono_literals;
using testing::Pair;
using varolink::Bytes;
using varoproto::ControlMessage;
using varoproto::Kind;

// The options keep a raw pointer to the clock, so the clock must outlive the session; the tests
// declare it before the Pair, which is then destroyed first.
SessionOptions on_clock(varo::VirtualClock& clock) {
  SessionOptions options;
  options.clock = &clock;
  return options;
}

// Wakes what is due after `by` and waits until the session's two sleeping tasks (clock pings,
// gamepad resender) have done their turn and sleep again.
void step(varo::VirtualClock& clock, varo::Clock::duration by) {
  clock.advance(by);
  // A fatal failure here leaves this helper but not the test that called it, so the test runs on
  // with the failure recorded.
  ASSERT_TRUE(clock.wait_for_sleepers(2));
}

// Microseconds since the clock's epoch, the unit in which the clock pings carry their time.
std::int64_t wall_micros(const varo::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::microseconds>(clock.wall_now().time_since_epoch()).count();
}

// Two separate blocks, so the first Pair is gone before the second is built with a different
// hello.
TEST(ClientSession, HelloComesFirstAndTheWelcomeReachesTheWindow) {
  {
    Pair pair;
    ASSERT_TRUE(pair.ready());
    auto hello = pair.host_control(true);
    ASSERT_TRUE(hello);
    ASSERT_EQ(hello->kind(), Kind::Hello);
    const auto& body = *hello->get<Kind::Hello>();
    EXPECT_EQ(body.protocolVersion, 1);
    EXPECT_EQ(body.deviceName, "test laptop");
    EXPECT_EQ(body.codecs, std::vector<std::string>{"hevc"});
    EXPECT_EQ(body.viewport, (varoproto::Viewport{1920, 1080, 1.5, "window"}));
    EXPECT_EQ(body.platform, "windows");
    EXPECT_TRUE(body.features.empty());
    EXPECT_EQ(hello->encode().find("features"), std::string::npos);  // an empty list is left out

    // A link serves one session.
    EXPECT_FALSE(ClientSession::start(pair.client().rt.executor(), pair.client().link, testing::default_hello()));

    // The host has sent nothing so far, so the path is the first event the window can get; it
    // comes from the link and not from a message.
    auto path = pair.event(true);
    ASSERT_TRUE(path);
    ASSERT_TRUE(std::holds_alternative<SessionEvent::Path>(path->event));
    EXPECT_EQ(std::get<SessionEvent::Path>(path->event).kind, varolink::PathKind::Loopback);

    varoproto::HostWelcome welcome;
    welcome.hostName = "studio";
    welcome.stream.codec = "hevc";
    welcome.stream.width = 2560;
    welcome.inputMode = "inject";
    welcome.features = {"clipboard", "gamepad"};
    pair.host_send(ControlMessage(welcome));
    auto got = pair.event_of<SessionEvent::Welcome>();
    ASSERT_TRUE(got);
    // Compares the whole struct, so fields left at their defaults must survive the trip as well.
    EXPECT_EQ(got->welcome, welcome);
  }
  {
    auto hello = testing::default_hello();
    // An unset platform must vanish from the JSON. The host's decoded hello is encoded again
    // further down to check that no such key is there.
    hello.platform.reset();
    hello.features = {"gamepad", "pen"};
    Pair pair({}, hello);
    ASSERT_TRUE(pair.ready());
    auto first = pair.host_control(true);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->kind(), Kind::Hello);
    EXPECT_EQ(first->get<Kind::Hello>()->features, hello.features);
    EXPECT_EQ(first->encode().find("platform"), std::string::npos);
  }
}

// The host sends good and bad messages mixed, and the reads below ask for the good ones in the
// order sent. A bad message that got through, or a good one that was lost, shows up as a wrong or
// missing event.
TEST(ClientSession, HostMessagesBecomeEventsInOrderAndBadOnesAreDropped) {
  Pair pair;
  ASSERT_TRUE(pair.ready());
  // Starts before the host sends, so the log lines checked at the end cannot be missed.
  varo::log::Capture log;

  varoproto::StreamDescription stream{"hevc", 1280, 720, 60, 8000000, "display", 1280, 720, 3, std::nullopt, false};
  varoproto::CursorShape cursor{4, 32, 32, 1, 2, Bytes{1, 2, 3}};
  varoproto::WakeInfo wake{"00:11:22:33:44:55", "192.168.1.5", std::nullopt};
  varoproto::StatsReport stats{60.0, 8000.0, 2, 4.5, std::nullopt, 12.0};
  varoproto::DisplayList displays{{{1, "main", 0, 0, 1920, 1080, true, false}}, 1};
  varoproto::DisplayPreview display_preview{1, 160, 90, Bytes(500, 7)};
  // The two texts sit on either side of the clipboard limit: 262144 bytes pass, one byte more is
  // dropped.
  varoproto::ClipboardContent clip_ok{std::string(262144, 'c')};
  varoproto::ClipboardContent clip_long{std::string(262145, 'd')};
  varoproto::VirtualDisplayState virtual_display{false, "no driver"};
  varoproto::WindowList windows{{{77, "Editor", "code", 1, true, false}}};
  // The same for window previews: 65536 bytes pass and 65537 do not. A preview with no picture at
  // all is still delivered, since a missing picture is not an error.
  varoproto::WindowPreview preview_ok{8, 320, 200, Bytes(65536, 1)};
  varoproto::WindowPreview preview_big{9, 320, 200, Bytes(65537, 1)};
  varoproto::WindowPreview preview_none{10, 0, 0, std::nullopt};

  pair.host_send(ControlMessage(stream));
  pair.host_send(ControlMessage(cursor));
  pair.host_send(ControlMessage::make<Kind::TextFocus>({true}));
  pair.host_send(ControlMessage(wake));
  pair.host_send(ControlMessage::make<Kind::Keyframe>());  // not the host's to send
  pair.host_send(ControlMessage(stats));
  // Raw text, to get past the encoder: this is well-formed JSON with an unknown type, which is
  // logged as ignored, while "not json" further down is logged as malformed.
  pair.host_send_text(R"({"b":{},"t":"teleport"})");
  pair.host_send(ControlMessage(displays));
  pair.host_send(ControlMessage(display_preview));
  pair.host_send_text("not json");
  // The long text goes before the good one, so the size of the first clipboard event tells which
  // of them got through. The big window preview precedes its good one for the same reason.
  pair.host_send(ControlMessage(clip_long));
  pair.host_send(ControlMessage(clip_ok));
  pair.host_send(ControlMessage(virtual_display));
  pair.host_send(ControlMessage(windows));
  pair.host_send(ControlMessage(preview_big));
  pair.host_send(ControlMessage(preview_ok));
  pair.host_send(ControlMessage(preview_none));
  pair.host_send(ControlMessage::make<Kind::Mic>({true}));  // not the host's to send either
  // The host's bye is handed on as an event with its reason and does not by itself end the
  // session, as the text sent at the end shows.
  pair.host_send(ControlMessage(varoproto::ByeBody{"host going away"}));

  auto s = pair.event_of<SessionEvent::Stream>();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->stream, stream);
  auto c = pair.event_of<SessionEvent::Cursor>();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->shape, cursor);
  auto f = pair.event_of<SessionEvent::TextFocus>();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->focused);
  auto w = pair.event_of<SessionEvent::Wake>();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->wake, wake);
  auto st = pair.event_of<SessionEvent::Stats>();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->stats, stats);
  auto d = pair.event_of<SessionEvent::Displays>();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->displays, displays);
  auto dp = pair.event_of<SessionEvent::DisplayPreview>();
  ASSERT_TRUE(dp);
  EXPECT_EQ(dp->preview, display_preview);
  auto clip = pair.event_of<SessionEvent::Clipboard>();
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->content.text.size(), 262144u);
  auto vd = pair.event_of<SessionEvent::VirtualDisplay>();
  ASSERT_TRUE(vd);
  EXPECT_EQ(vd->state, virtual_display);
  auto wl = pair.event_of<SessionEvent::Windows>();
  ASSERT_TRUE(wl);
  EXPECT_EQ(wl->windows, windows);
  auto wp = pair.event_of<SessionEvent::WindowPreview>();
  ASSERT_TRUE(wp);
  EXPECT_EQ(wp->preview, preview_ok);
  wp = pair.event_of<SessionEvent::WindowPreview>();
  ASSERT_TRUE(wp);
  EXPECT_EQ(wp->preview, preview_none);
  auto bye = pair.event_of<SessionEvent::Bye>();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->reason, "host going away");

  // The bye was sent last and messages are handled in order, so once its event is here the earlier
  // messages have been dealt with and their log lines written.
  EXPECT_TRUE(log.has("unexpected keyframe from the host"));
  EXPECT_TRUE(log.has("unexpected mic from the host"));
  EXPECT_TRUE(log.has("ignoring unknown control message teleport"));
  // The expected text stops after the colon because what follows is the JSON parser's own wording.
  EXPECT_TRUE(log.contains("bad control message: malformed control message: "));
  EXPECT_TRUE(log.has("clipboard text of 262145 bytes from the host is too long: dropped"));
  EXPECT_TRUE(log.has("a preview of window 9 of 65537 bytes is too big: dropped"));
  // None of it ended anything: the session still carries messages both ways.
  pair.session().send(ControlMessage::make<Kind::Text>({"still here"}));
  auto text = pair.host_control();
  ASSERT_TRUE(text);
  ASSERT_EQ(text->kind(), Kind::Hello);
  text = pair.host_control();
  ASSERT_TRUE(text);
  ASSERT_EQ(text->kind(), Kind::Text);
  EXPECT_EQ(text->get<Kind::Text>()->text, "still here");
}

// The number sets the time, size and fill, so a picture can be recognised by its data: frame 7
// carries 107 bytes of value 7. The fill is one byte, so numbers that differ by 256 share it.
Bytes video_frame(std::uint32_t number, bool key) {
  varoproto::VideoFrame frame;
  frame.number = number;
  frame.time = 1000 + number;
  frame.width = 64;
  frame.height = 64;
  frame.key = key;
  frame.data = Bytes(100 + number, static_cast<std::uint8_t>(number));
  return *frame.encode();
}

// The virtual clock makes the 500 ms limit exact: time passes only in the one step below, however
// slowly the test runs.
TEST(ClientSession, PicturesPassFromAKeyFrameAndGapsAskForOneAtMostEvery500ms) {
  varo::VirtualClock clock;
  Pair pair(on_clock(clock));
  ASSERT_TRUE(pair.ready());
  varo::log::Capture log;
  std::uint64_t bytes = 0;
  // Adds up the encoded size of each frame sent through it, dropped or not, for comparison with
  // the session's byte counter.
  auto send = [&](std::uint32_t number, bool key) {
    auto frame = video_frame(number, key);
    bytes += frame.size();
    pair.host_frame(frame);
  };
  // Before the first key frame nothing passes.
  send(5, false);
  // Frame 6 is missing, which counts as a gap, but a key frame needs no earlier picture and passes
  // all the same. Frame 8 follows it directly and passes too.
  send(7, true);
  send(8, false);
  auto frame = pair.event_of<SessionEvent::Frame>();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->frame.number, 7u);
  EXPECT_TRUE(frame->frame.key);
  EXPECT_EQ(frame->frame.data, Bytes(107, 7));
  frame = pair.event_of<SessionEvent::Frame>();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->frame.number, 8u);

  // Having read frame 8, the test knows that the request for frame 5 was made before the clock
  // moves. At 600 ms the 500 ms limit has run out, so frame 10 can ask again.
  step(clock, 600ms);
  send(10, false);  // a gap: dropped, and a key frame asked for
  send(11, false);  // still waiting; asked for less than 500 ms ago
  // Goes past the lambda on purpose, so its 10 bytes are not in the sum: a frame that does not
  // decode must not be counted.
  pair.host_frame(Bytes(10, 1));  // truncated
  send(13, true);
  frame = pair.event_of<SessionEvent::Frame>();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->frame.number, 13u);
  EXPECT_TRUE(log.has("bad video frame: truncated video frame"));

  auto counters = pair.session().take_counters();
  EXPECT_EQ(counters.video_bytes, bytes);  // every frame that decoded, headers included
  EXPECT_EQ(counters.frame_gaps, 3u);      // 5 to 7, 8 to 10, 11 to 13
  // Taking the counters also resets them, so a second take with no frames in between gives zeros.
  counters = pair.session().take_counters();
  EXPECT_EQ(counters.video_bytes, 0u);
  EXPECT_EQ(counters.frame_gaps, 0u);

  // The mark goes out behind the requests, so its arrival proves that no third request was on the
  // way, without waiting for a timeout.
  pair.mark("end of frames");
  auto sent = pair.host_controls_until_mark("end of frames");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].kind(), Kind::Hello);
  EXPECT_EQ(sent[1].kind(), Kind::Keyframe);  // for frame 5
  EXPECT_EQ(sent[2].kind(), Kind::Keyframe);  // for frame 10, 600 ms later; none for 11
}

// The second argument of host_pointer is the x position, which serves here as a tag: the list of x
// values tells exactly which states passed.
TEST(ClientSession, PointerStatesPassOnlyWhenNewerAndOtherDatagramsAreDroppedSilently) {
  Pair pair;
  ASSERT_TRUE(pair.ready());
  varo::log::Capture log;
  auto pointer_xs = [&](int n) {
    std::vector<std::uint16_t> xs;
    for (int i = 0; i < n; ++i) {
      auto p = pair.event_of<SessionEvent::Pointer>();
      // Stops at the first timeout; the shorter list then fails the comparison instead of waiting
      // again for every missing state.
      if (!p) break;
      xs.push_back(p->x);
    }
    return xs;
  };
  // Number 5 passes as the first one, the second 5 is a repeat and 3 is older, so x values 2 and 3
  // must not appear.
  pair.host_pointer(5, 1);
  pair.host_pointer(5, 2);
  pair.host_pointer(3, 3);
  pair.host_datagram(Bytes{0xEE, 0, 1, 2});                                           // unknown kind
  pair.host_datagram(Bytes{16, 0, 9});                                                 // short pointer state
  pair.host_datagram(varoproto::datagram::encode_audio(1, true, 1, Bytes(20, 0x55)));  // a microphone packet
  // Its number 40 must not touch the last pointer number: if it did, the state numbered 6 behind
  // it would look old and be dropped.
  pair.host_datagram(varoproto::Datagram{40, varoproto::Gamepad{0, {}}}.encode());     // not the host's
  pair.host_pointer(6, 4);
  EXPECT_EQ(pointer_xs(2), (std::vector<std::uint16_t>{1, 4}));
  auto first = pair.event_of<SessionEvent::Pointer>(1s);  // nothing else came
  EXPECT_FALSE(first);

  // A new stream numbers its pointer states afresh; numbers wrap from 65535 to 0.
  pair.host_send(ControlMessage(varoproto::StreamDescription{}));
  // QUIC does not order datagrams against streams, so the new stream must be known to have arrived
  // before the pointers go out. Otherwise 65535 could be judged against the earlier 6, count as 7
  // behind it, and be dropped.
  ASSERT_TRUE(pair.event_of<SessionEvent::Stream>());
  // After the first state, 0 is one ahead of 65535 and passes, 65534 is two behind 0 and is
  // dropped, and 1 is one ahead of 0 and passes.
  pair.host_pointer(65535, 5);
  pair.host_pointer(0, 6);
  pair.host_pointer(65534, 7);
  pair.host_pointer(1, 8);
  EXPECT_EQ(pointer_xs(3), (std::vector<std::uint16_t>{5, 6, 8}));
  // The last number taken was 1, so the 0 sent next passes only because the new stream description
  // makes the session forget it.
  pair.host_send(ControlMessage(varoproto::StreamDescription{}));
  ASSERT_TRUE(pair.event_of<SessionEvent::Stream>());
  pair.host_pointer(0, 9);
  auto p = pair.event_of<SessionEvent::Pointer>();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->x, 9);
  EXPECT_EQ(p->y, 2);
  EXPECT_EQ(p->shape, 9u);
  EXPECT_TRUE(p->on_display);
  EXPECT_FALSE(p->in_picture);

  // A dropped datagram must leave no log line under the session's own target; lines from other
  // targets do not matter here.
  for (const auto& e : log.events()) EXPECT_NE(e.target, "varopane::client::session") << e.message;
}

TEST(ClientSession, ClockPingsGoOutOnTheirScheduleAndPongsGiveTheHostsTime) {
  varo::VirtualClock clock;
  // Read before the session starts. The clock stands still until the first step, so the first ping
  // must carry exactly this time.
  const std::int64_t start = wall_micros(clock);
  Pair pair(on_clock(clock));
  ASSERT_TRUE(pair.ready());
  auto ping = pair.host_ping();
  ASSERT_TRUE(ping);
  EXPECT_EQ(*ping->get<Kind::Ping>(), (varoproto::ClockPing{0, start}));
  // No pong yet: no figures.
  EXPECT_FALSE(pair.session().min_round_trip());
  EXPECT_FALSE(pair.session().host_time_now(start));

  ASSERT_TRUE(pair.host_pongs());
  // Both tasks must be asleep before the first step. If the clock moved earlier, the ping task
  // could set its timer from the later time and the exact times below would not hold.
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  for (std::uint32_t id = 1; id < 5; ++id) {
    step(clock, 250ms);
    ping = pair.host_ping();
    ASSERT_TRUE(ping);
    // Pings 1 to 4 are due 250 ms apart, so ping 4 carries start plus 1000000 microseconds.
    EXPECT_EQ(*ping->get<Kind::Ping>(), (varoproto::ClockPing{id, start + id * 250000}));
    if (id == 1) {
      // Answered at once on a clock that stands still: no round trip, the host 7 s ahead.
      ASSERT_TRUE(varo::testkit::wait_until([&] { return pair.session().min_round_trip().has_value(); },
                                            std::chrono::seconds(60)));
      EXPECT_EQ(pair.session().min_round_trip(), 0.0);
      // host_time_now gives how far the host's clock is past a given host time, in milliseconds.
      // It now reads exactly host_now, so that gives 0.0, and a time 1500 microseconds earlier
      // gives 1.5.
      const std::int64_t host_now = start + 250000 + testing::kHostAhead;
      EXPECT_EQ(pair.session().host_time_now(host_now), 0.0);
      EXPECT_EQ(pair.session().host_time_now(host_now - 1500), 1.5);
      // The distance to the smallest possible time does not fit in 64 bits; it is held at the
      // largest value instead of wrapping round to a negative one.
      EXPECT_EQ(pair.session().host_time_now(std::numeric_limits<std::int64_t>::min()),
                static_cast<double>(std::numeric_limits<std::int64_t>::max()) / 1000.0);
    }
  }
  // After the fifth ping, one every 2 s.
  for (int i = 0; i < 7; ++i) step(clock, 250ms);
  // The fifth ping left at 1000 ms and seven steps bring the clock to 2750 ms, 250 ms before the
  // next is due. Reading up to the mark clears what the host already has, so the check after it
  // sees new pings only.
  pair.mark("before the sixth ping");
  pair.host_controls_until_mark("before the sixth ping");
  // The 300 ms are real time; the virtual clock stays at 2750 ms meanwhile.
  EXPECT_FALSE(pair.host_ping(300ms));
  step(clock, 250ms);
  ping = pair.host_ping();
  ASSERT_TRUE(ping);
  EXPECT_EQ(*ping->get<Kind::Ping>(), (varoproto::ClockPing{5, start + 3000000}));
  // The best sample stays the first one with no round trip.
  EXPECT_EQ(pair.session().min_round_trip(), 0.0);
  // The host's clock now reads start plus 3 s plus its lead, so a host time of start plus the lead
  // lies 3000 ms back.
  EXPECT_EQ(pair.session().host_time_now(start + testing::kHostAhead), 3000.0);
}

// The gamepad datagrams the host got, as (sequence, slot, buttons).
struct PadSend {
  std::uint16_t seq;
  std::uint8_t slot;
  std::uint16_t buttons;
  friend bool operator==(const PadSend&, const PadSend&) = default;
  // Lets a failed comparison print the sends in readable form. The slot is widened to int because
  // a stream would print a std::uint8_t as a character.
  friend std::ostream& operator<<(std::ostream& o, const PadSend& p) {
    return o << "{" << p.seq << " slot " << int(p.slot) << " buttons " << p.buttons << "}";
  }
};

// Reads datagrams until it has n gamepad states, or fewer if the host reports no more. Other
// datagrams on the way are used up and cannot be read afterwards.
std::vector<PadSend> pad_sends(Pair& pair, std::size_t n) {
  std::vector<PadSend> out;
  while (out.size() < n) {
    auto bytes = pair.host_datagram_line();
    if (!bytes) break;
    auto d = varoproto::Datagram::decode(*bytes);
    if (!d) continue;
    if (auto* g = std::get_if<varoproto::Gamepad>(&d->body)) out.push_back({d->seq, g->slot, g->state.buttons});
  }
  return out;
}

TEST(ClientSession, GamepadsWaitForTheWelcomeAndAreRepeated) {
  varo::VirtualClock clock;
  Pair pair(on_clock(clock));
  ASSERT_TRUE(pair.ready());
  auto& session = pair.session();
  // A slot out of range is ignored, and a second connect on a taken slot changes nothing: the name
  // announced later is still "Pad B".
  session.send_gamepad_change(5, true, "no such slot");
  session.send_gamepad_change(1, true, "Pad B");
  session.send_gamepad_change(1, true, "Pad B again");
  session.send_gamepad_change(0, true, std::nullopt);
  // Kept, not sent: no datagram may leave before the welcome, but this state goes out on the
  // resender's first turn after it.
  session.send_gamepad_state(1, {.buttons = 0x10});
  session.send_gamepad_state(2, {.buttons = 0x20});  // an empty slot
  pair.mark("before the welcome");
  auto sent = pair.host_controls_until_mark("before the welcome");
  ASSERT_EQ(sent.size(), 1u);  // the hello only
  EXPECT_EQ(sent[0].kind(), Kind::Hello);

  ASSERT_TRUE(clock.wait_for_sleepers(2));
  varoproto::HostWelcome welcome;
  welcome.features = {"gamepad"};
  pair.host_send(ControlMessage(welcome));
  ASSERT_TRUE(pair.event_of<SessionEvent::Welcome>());
  // Pads that connected before are announced, in slot order, with their names.
  auto announced = pair.host_control();
  ASSERT_TRUE(announced);
  EXPECT_EQ(*announced->get<Kind::Gamepad>(), (varoproto::GamepadChange{0, true, std::nullopt}));
  announced = pair.host_control();
  ASSERT_TRUE(announced);
  EXPECT_EQ(*announced->get<Kind::Gamepad>(), (varoproto::GamepadChange{1, true, "Pad B"}));

  // The resender's turn at 250 ms: pad 0 was never sent, pad 1 changed 250 ms ago and still
  // owes its two quick repeats.
  step(clock, 250ms);
  // A change does not wait for the resender: it takes number 2 directly, before the clock moves
  // again.
  session.send_gamepad_state(0, {.buttons = 0x01});  // sent at once
  session.send_gamepad_state(0, {.buttons = 0x01});  // no change: nothing
  // Nine turns take the clock from 250 to 385 ms. A change is repeated on the next two turns and
  // then at a slower pace, on the first turn far enough from the last send. For pad 1, last sent
  // at 265 ms, that is 370 ms and not yet 355.
  for (int i = 0; i < 9; ++i) step(clock, 15ms);
  EXPECT_EQ(pad_sends(pair, 8), (std::vector<PadSend>{{0, 0, 0x00},    // 250 ms
                                                      {1, 1, 0x10},    // 250 ms
                                                      {2, 0, 0x01},    // the change
                                                      {3, 0, 0x01},    // 265 ms
                                                      {4, 1, 0x10},    // 265 ms
                                                      {5, 0, 0x01},    // 280 ms
                                                      {6, 1, 0x10},    // 370 ms: 105 ms after 265
                                                      {7, 0, 0x01}}));  // 385 ms: 105 ms after 280

  // A pad that goes away is told once and no longer repeated.
  session.send_gamepad_change(1, false, std::nullopt);
  session.send_gamepad_change(1, false, std::nullopt);
  auto gone = pair.host_control();
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone->get<Kind::Gamepad>(), (varoproto::GamepadChange{1, false, std::nullopt}));
  // Seven turns lead from 385 to 490 ms, when pad 0 is due again. Pad 1 would have been due at 475
  // ms, so its repeat would show up first if it were still running.
  for (int i = 0; i < 7; ++i) step(clock, 15ms);
  EXPECT_EQ(pad_sends(pair, 1), (std::vector<PadSend>{{8, 0, 0x01}}));  // 490 ms
  session.send_pointer(varoproto::PointerDelta{1, 1});
  auto next = pair.host_datagram_line();
  ASSERT_TRUE(next);
  auto d = varoproto::Datagram::decode(*next);
  ASSERT_TRUE(d);
  // Number 9 comes right after pad 0's 8, so no gamepad datagram went out in between.
  EXPECT_EQ(d->seq, 9);
  EXPECT_TRUE(std::holds_alternative<varoproto::PointerDelta>(d->body));
  pair.mark("after the pads");
  sent = pair.host_controls_until_mark("after the pads");
  // Nothing is left before the mark: the second disconnect of pad 1 was not announced.
  EXPECT_TRUE(sent.empty());
}

TEST(ClientSession, AWelcomeWithoutGamepadsKeepsPadsToThemselves) {
  varo::VirtualClock clock;
  Pair pair(on_clock(clock));
  ASSERT_TRUE(pair.ready());
  pair.session().send_gamepad_change(0, true, "Pad A");
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  // A default welcome lists no features, so "gamepad" is missing from it.
  pair.host_send(ControlMessage(varoproto::HostWelcome{}));
  ASSERT_TRUE(pair.event_of<SessionEvent::Welcome>());
  pair.session().send_gamepad_state(0, {.buttons = 4});
  pair.session().send_gamepad_change(1, true, "Pad B");
  // A full second of turns, in which a pad in use would have been repeated several times.
  for (int i = 0; i < 4; ++i) step(clock, 250ms);
  pair.session().send_pointer(varoproto::Wheel{0, -120});
  auto first = pair.host_datagram_line();
  ASSERT_TRUE(first);
  auto d = varoproto::Datagram::decode(*first);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->seq, 0);  // no gamepad datagram took a number
  EXPECT_EQ(d->body, varoproto::Datagram::Body(varoproto::Wheel{0, -120}));
  pair.mark("done");
  auto sent = pair.host_controls_until_mark("done");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind(), Kind::Hello);
}

TEST(ClientSession, PointerPadAndPenDatagramsShareOneCounter) {
  varo::VirtualClock clock;
  // The clock is never advanced in this test, so no gamepad repeat can slip in and take a number
  // from the sequence checked below.
  Pair pair(on_clock(clock));
  ASSERT_TRUE(pair.ready());
  auto& session = pair.session();
  varoproto::HostWelcome welcome;
  welcome.features = {"gamepad"};
  pair.host_send(ControlMessage(welcome));
  ASSERT_TRUE(pair.event_of<SessionEvent::Welcome>());

  session.send_pen_state(0.5, 0.5, 0, 0, 0, 0, true, false, false, false);  // before any pen sample
  session.send_pointer(varoproto::PointerPosition{100, 200});
  // Values out of range are clamped and the twist is wrapped: x -0.2 becomes 0, y 1.5 becomes
  // 65535, the tilts stop at 90 and -90, and a twist of -30 becomes 330. Pressure 0.5 of 65535
  // rounds up to 32768.
  session.send_pen_sample(-0.2, 1.5, 0.5f, 100, -100, -30);
  session.send_gamepad_change(2, true, std::nullopt);
  session.send_gamepad_state(2, {.buttons = 0x8000});
  session.send_pen_sample(0.25, 0.75, 1, 0, 0, 10);
  session.send_pointer(varoproto::PointerMove{1.5f, -2.0f});
  session.send_pen_state(0.25, 0.75, 1, 0, 0, 360, true, true, true, false);
  session.send_pen_sample(0.3, 0.7, 1, 0, 0, 0);

  std::vector<Bytes> got;
  // Six datagrams for nine calls: the two pen states and the pad's connection travel as control
  // messages and take no datagram number.
  for (int i = 0; i < 6; ++i) {
    auto d = pair.host_datagram_line();
    ASSERT_TRUE(d);
    got.push_back(*d);
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_GE(got[i].size(), 3u);
    // The number stands in bytes 1 and 2, high byte first, for pointer, pad and pen alike, so it
    // can be read without decoding the kind.
    EXPECT_EQ((got[i][1] << 8) | got[i][2], static_cast<int>(i));
  }
  EXPECT_EQ(varoproto::Datagram::decode(got[0])->body, varoproto::Datagram::Body(varoproto::PointerPosition{100, 200}));
  auto pen = varoproto::datagram::decode_pen(got[1]);
  ASSERT_TRUE(pen);
  EXPECT_EQ(pen->record, (varoproto::PenRecord{0, 65535, 32768, 90, -90, 330}));
  // Pen samples have a counter of their own beside the shared number: 0, 1 and 2 in datagrams 1, 3
  // and 5.
  EXPECT_EQ(pen->counter, 0);
  EXPECT_TRUE(pen->history.empty());
  EXPECT_EQ(varoproto::Datagram::decode(got[2])->body,
            varoproto::Datagram::Body(varoproto::Gamepad{2, {.buttons = 0x8000}}));
  pen = varoproto::datagram::decode_pen(got[3]);
  ASSERT_TRUE(pen);
  EXPECT_EQ(pen->counter, 1);
  EXPECT_EQ(pen->history.size(), 1u);  // the sample before, for loss recovery
  EXPECT_EQ(varoproto::Datagram::decode(got[4])->body, varoproto::Datagram::Body(varoproto::PointerMove{1.5f, -2.0f}));
  pen = varoproto::datagram::decode_pen(got[5]);
  ASSERT_TRUE(pen);
  EXPECT_EQ(pen->counter, 2);
  EXPECT_TRUE(pen->history.empty());  // "pen" went out in between: nothing from before it

  auto hello = pair.host_control();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->kind(), Kind::Hello);
  auto state = pair.host_control();
  ASSERT_TRUE(state);
  ASSERT_EQ(state->kind(), Kind::Pen);
  // A pen state names the last sample sent before it. With none sent yet that is one below 0,
  // which wraps to 65535.
  EXPECT_EQ(state->get<Kind::Pen>()->index, 65535);
  EXPECT_TRUE(state->get<Kind::Pen>()->inRange);
  auto pad = pair.host_control();
  ASSERT_TRUE(pad);
  EXPECT_EQ(pad->kind(), Kind::Gamepad);
  state = pair.host_control();
  ASSERT_TRUE(state);
  ASSERT_EQ(state->kind(), Kind::Pen);
  const auto& pen_state = *state->get<Kind::Pen>();
  // Samples 0 and 1 had gone out by then. The position is scaled and rounded like a sample's: 0.25
  // of 65535 is 16383.75, so 16384, and 0.75 is 49151.25, so 49151. A twist of 360 wraps to 0.
  EXPECT_EQ(pen_state.index, 1);
  EXPECT_EQ(pen_state.x, 16384);
  EXPECT_EQ(pen_state.y, 49151);
  EXPECT_EQ(pen_state.twist, 0);
  EXPECT_TRUE(pen_state.contact);
  EXPECT_TRUE(pen_state.eraser);
  EXPECT_FALSE(pen_state.barrel);
}

TEST(ClientSession, ViewportQualityAndKeyFrameRequestsAreQueuedOnlyWhenTheyShouldBe) {
  varo::VirtualClock clock;
  Pair pair(on_clock(clock));
  ASSERT_TRUE(pair.ready());
  auto& session = pair.session();
  const double nan = std::numeric_limits<double>::quiet_NaN();

  session.set_viewport({1920, 1080, 1.5, "window"});  // the hello's: nothing
  session.set_viewport({1920, 1080, nan, "window"});
  session.set_viewport({1920, 1080, nan, "window"});  // a NaN never equals
  session.set_viewport({1280, 800, 2.0, "fullscreen"});
  session.set_viewport({1280, 800, 2.0, "fullscreen"});

  // The bitrate is held between 500000 and 100000000 and the scale is raised to at least 0.25. A
  // scale of 1.0, NaN or infinity is left out, yet the message still goes, even with nothing in it
  // and even when it repeats the one before.
  session.set_quality(1000, std::nullopt);
  session.set_quality(200000000, 0.1);
  session.set_quality(std::nullopt, 1.0);
  session.set_quality(3000000, 0.5);
  session.set_quality(std::nullopt, nan);
  session.set_quality(std::nullopt, std::numeric_limits<double>::infinity());

  ASSERT_TRUE(clock.wait_for_sleepers(2));
  session.request_keyframe();
  step(clock, 100ms);
  session.request_keyframe();  // 100 ms after the first: nothing
  step(clock, 500ms);
  session.request_keyframe();  // 600 ms after the first

  pair.mark("done");
  // Compares encoded texts and not decoded messages, because a viewport holding a NaN would not
  // equal itself.
  auto texts = pair.host_texts_until_mark("done");
  auto viewport = [](varoproto::Viewport v) { return ControlMessage(std::move(v)).encode(); };
  auto quality = [](std::optional<std::int64_t> bitrate, std::optional<double> scale) {
    return ControlMessage(varoproto::StreamQuality{bitrate, scale}).encode();
  };
  const std::string keyframe = ControlMessage::make<Kind::Keyframe>().encode();
  ASSERT_FALSE(texts.empty());
  texts.erase(texts.begin());  // the hello
  EXPECT_EQ(texts, (std::vector<std::string>{
                       viewport({1920, 1080, nan, "window"}),
                       viewport({1920, 1080, nan, "window"}),
                       viewport({1280, 800, 2.0, "fullscreen"}),
                       quality(500000, std::nullopt),
                       quality(100000000, 0.25),
                       quality(std::nullopt, std::nullopt),
                       quality(3000000, 0.5),
                       quality(std::nullopt, std::nullopt),
                       quality(std::nullopt, std::nullopt),
                       keyframe,
                       keyframe,
                   }));
}

TEST(ClientSession, OversizedControlMessageIsDroppedAndLaterOnesFlow) {
  Pair pair;
  ASSERT_TRUE(pair.ready());
  varo::log::Capture log;
  ControlMessage big(varoproto::ClipboardContent{std::string(1048576, 'x')});
  // Taken before the message is moved into the session, since the log line must name this size.
  const auto size = big.encode().size();
  pair.session().send(std::move(big));
  pair.session().send(ControlMessage(varoproto::ClipboardContent{std::string(5000, 'y')}));
  pair.mark("after");
  // The host reports a long control message by its kind and encoded size instead of its text.
  auto line = pair.host_line([](const std::string& l) { return l.rfind("ctl-long ", 0) == 0; });
  EXPECT_EQ(line, "ctl-long clipboard " + std::to_string(ControlMessage(varoproto::ClipboardContent{std::string(5000, 'y')}).encode().size()));
  // The hello was reported before the long message and is still found here: host_line keeps the
  // lines it passes over for later reads.
  auto sent = pair.host_controls_until_mark("after");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind(), Kind::Hello);
  EXPECT_TRUE(log.has(fmt::format("dropped a {} byte control message (too large)", size)));
  // Dropping the message is a local matter: the connection stays open and nothing of it reached
  // the host.
  EXPECT_FALSE(pair.client().link->connection()->close_cause());
}

TEST(ClientSession, ByeThenTheConnectionClosesWithCodeZero100msLater) {
  varo::VirtualClock clock;
  Pair pair(on_clock(clock));
  ASSERT_TRUE(pair.ready());
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  pair.session().close();
  ASSERT_TRUE(clock.wait_for_sleepers(3));  // the delayed close waits too
  auto bye = pair.host_control();
  ASSERT_TRUE(bye);
  // The hello was never read in this test, so it normally comes first and is skipped.
  bye = bye->kind() == Kind::Hello ? pair.host_control() : bye;
  ASSERT_TRUE(bye);
  ASSERT_EQ(bye->kind(), Kind::Bye);
  EXPECT_EQ(bye->get<Kind::Bye>()->reason, "the client closed the session");

  // Plain advances instead of step, which waits for two sleeping tasks: once the session ends
  // those tasks stop and that wait could not be met.
  clock.advance(99ms);
  EXPECT_FALSE(pair.client().link->connection()->close_cause());
  clock.advance(1ms);
  // The two sides name the same end differently: the host sees a close by its peer, the client its
  // own close.
  EXPECT_EQ(pair.host_end(), "end closed_by_peer");
  auto ended = pair.event_of<SessionEvent::Ended>();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, "closed");
  EXPECT_FALSE(pair.event(true, 5s));  // the channel closed after the last event
  EXPECT_TRUE(pair.client().events->is_closed());
  // The receiver stopped the clock pings and the gamepad resender.
  EXPECT_TRUE(varo::testkit::wait_until([&] { return clock.sleeper_count() == 0; }));
}

TEST(ClientSession, TheLinksEndStopsTheSessionsTasks) {
  varo::VirtualClock clock;
  Pair pair(on_clock(clock));
  ASSERT_TRUE(pair.ready());
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  // A connected pad must not keep the resender alive once the link has ended.
  pair.session().send_gamepad_change(0, true, std::nullopt);
  pair.host_do("close 3");
  auto ended = pair.event_of<SessionEvent::Ended>();
  ASSERT_TRUE(ended);
  // The host closed with code 3, which the client turns into this reason.
  EXPECT_EQ(ended->reason, "replaced");
  EXPECT_FALSE(pair.event(true, 5s));
  EXPECT_TRUE(varo::testkit::wait_until([&] { return clock.sleeper_count() == 0; }));
  // The object still answers; nothing reaches anyone.
  pair.session().send(ControlMessage::make<Kind::Text>({"late"}));
  pair.session().send_pointer(varoproto::PointerDelta{1, 1});
  pair.session().request_keyframe();
  EXPECT_FALSE(pair.session().host_time_now(0));
  // Long past the times at which a ping or a repeat would be due: the count staying at zero shows
  // that the late calls above started no task again.
  clock.advance(10s);
  EXPECT_EQ(clock.sleeper_count(), 0u);
}

}  // namespace
}  // namespace varopane::client::session
