// The window's pointer events on a real link: a live InputTranslator's events go through the
// session's input sink, and the scripted host reads the datagrams and "button" messages the
// host session would get.
#include <gtest/gtest.h>

#include <cmath>

#include "session_pair.h"
#include "client/session/session_input.h"

namespace varopane::client::session {
namespace {

using testing::Pair;
using varopane::client::book::KeyMapping;
using varopane::client::book::input::HostCaps;
using varopane::client::book::input::InputTranslator;
using varopane::client::book::input::PointerEvent;
using varopane::client::book::input::Position;
using varolink::Bytes;
using varoproto::ControlMessage;
using varoproto::Datagram;
using varoproto::Kind;
using varoproto::MouseButton;
using varoproto::MouseButtonEvent;

TEST(SessionInput, PointerEventsReachTheHostAsDatagramsAndButtonsAsMessages) {
  Pair pair;
  ASSERT_TRUE(pair.ready());
  varoproto::HostWelcome welcome;
  welcome.platform = "linux";
  welcome.inputMode = "inject";
  welcome.features = {"mouse", "clipboard"};
  pair.host_send(ControlMessage(welcome));
  auto got = pair.event_of<SessionEvent::Welcome>();
  ASSERT_TRUE(got);

  // One translator for this host, which takes wheel notches and whole counts, and one as for a
  // host without the mouse feature, which takes smooth scrolling and float motion.
  InputTranslator notches(KeyMapping::Shortcuts);
  notches.configure(HostCaps::from_welcome(got->welcome));
  HostCaps smooth_caps = HostCaps::from_welcome(got->welcome);
  smooth_caps.mouse = false;
  InputTranslator smooth(KeyMapping::Shortcuts);
  smooth.configure(smooth_caps);

  SessionInputSink sink(pair.session());
  const auto send_all = [&](const std::vector<PointerEvent>& events, std::uint32_t modifiers) {
    for (const PointerEvent& e : events) send_pointer_event(sink, e, modifiers);
  };
  const auto send_one = [&](const std::optional<PointerEvent>& e) {
    ASSERT_TRUE(e);
    send_pointer_event(sink, *e, 0);
  };

  // A double click with Shift held, the first press at the picture's top-right corner.
  ASSERT_FALSE(notches.key_event(varopane::client::book::input::kLeftShift, true).events.empty());
  ASSERT_EQ(notches.modifiers(), varoproto::modifier::kShift);
  send_all(notches.press_button(MouseButton::Left, true, 10, 10, 1.0, 0.0, true, 1000), notches.modifiers());
  send_all(notches.press_button(MouseButton::Left, false, 10, 10, 0.5, 0.5, true, 1100), notches.modifiers());
  send_all(notches.press_button(MouseButton::Left, true, 11, 10, 0.5, 0.5, true, 1300), notches.modifiers());
  // Positions beyond the picture and broken ones.
  send_pointer_event(sink, Position{1.2, -0.3}, 0);
  send_pointer_event(sink, Position{std::nan(""), 0.25}, 0);
  send_one(notches.scroll(0, 1));
  notches.set_captured(true);
  send_one(notches.relative_move(3.5f, -2));
  send_one(smooth.scroll(-0.5f, 2));
  smooth.set_captured(true);
  send_one(smooth.relative_move(1.5f, -2));
  // A release while captured goes without a position, and with no modifiers once none is held.
  send_all(notches.press_button(MouseButton::Left, false, 0, 0, 0, 0, false, 1400), 0);

  const std::vector<Bytes> expected = {
      {2, 0, 0, 0xFF, 0xFF, 0x00, 0x00},  // (1.0, 0.0)
      {2, 0, 1, 0x80, 0x00, 0x80, 0x00},  // (0.5, 0.5): the half rounds away from zero
      {2, 0, 2, 0x80, 0x00, 0x80, 0x00},
      {2, 0, 3, 0xFF, 0xFF, 0x00, 0x00},  // (1.2, -0.3)
      {2, 0, 4, 0x00, 0x00, 0x40, 0x00},  // (NaN, 0.25): 16383.75 rounds to 16384
  };
  std::vector<Bytes> datagrams;
  for (int i = 0; i < 9; ++i) {
    auto d = pair.host_datagram_line();
    ASSERT_TRUE(d) << "datagram " << i;
    datagrams.push_back(*d);
  }
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(datagrams[i], expected[i]) << "datagram " << i;
  const auto body = [&](std::size_t i) {
    auto d = Datagram::decode(datagrams[i]);
    EXPECT_TRUE(d) << "datagram " << i;
    EXPECT_EQ(d ? d->seq : 0xFFFF, i);
    return d ? d->body : Datagram::Body{};
  };
  EXPECT_EQ(body(5), Datagram::Body(varoproto::Wheel{0, 120}));
  EXPECT_EQ(body(6), Datagram::Body(varoproto::PointerDelta{3, -2}));
  EXPECT_EQ(body(7), Datagram::Body(varoproto::Scroll{-40, 160, 0, 0}));
  ASSERT_EQ(datagrams[7].size(), 13u);
  EXPECT_EQ(datagrams[7][11], 0);  // both code bytes
  EXPECT_EQ(datagrams[7][12], 0);
  EXPECT_EQ(body(8), Datagram::Body(varoproto::PointerMove{1.5f, -2}));

  auto hello = pair.host_control();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->kind(), Kind::Hello);
  const MouseButtonEvent buttons[] = {{MouseButton::Left, true, 1, varoproto::modifier::kShift},
                                      {MouseButton::Left, false, 1, varoproto::modifier::kShift},
                                      {MouseButton::Left, true, 2, varoproto::modifier::kShift},
                                      {MouseButton::Left, false, 2, 0}};
  for (const MouseButtonEvent& want : buttons) {
    auto m = pair.host_control();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->kind(), Kind::Button);
    EXPECT_EQ(*m->get<Kind::Button>(), want);
  }
  // Nothing else went out: the next datagram the host gets is the marker's.
  pair.session().send_pointer(varoproto::Wheel{7, 7});
  auto marker = pair.host_datagram_line();
  ASSERT_TRUE(marker);
  EXPECT_EQ(Datagram::decode(*marker)->body, Datagram::Body(varoproto::Wheel{7, 7}));
}

}  // namespace
}  // namespace varopane::client::session
