// A client's pen and controllers over a real link session pair on loopback: "pen" messages and
// pen datagrams become frames of the simulated pen device, "gamepad" messages and controller
// datagrams become the simulated pad bus's requests, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>

#include "host/input/gamepad.h"
#include "host/input/input.h"
#include "platform/x11/input.h"
#include "platform/input/pad_bus.h"
#include "platform/input/pen.h"
#include "session_pair.h"

namespace varopane::host {
namespace {

using namespace std::chrono_literals;
using test::SessionPair;
using varo::testkit::wait_until;
using varoproto::ControlMessage;
using varoproto::Kind;
namespace vp = varoplatform;

struct DevicesOverLink : ::testing::Test {
  void SetUp() override {
    input::install_pen_devices(pens);
    input::install_sink(sink);
    RunOptions o = SessionPair::pattern_options();
    o.input = InputMode::inject;
    pair = std::make_unique<SessionPair>(o);
    pair->services->injector_with = [](InputMode mode, const HostDisplay& d) {
      return std::make_unique<InputInjector>(mode, 1.5, d, varo::real_clock());
    };
    pair->services->gamepads_with = [bus = bus](InputMode mode) -> std::unique_ptr<Gamepads> {
      return PadGamepads::open(mode, *bus, varo::real_clock());
    };
    pair->start();
    auto welcome = pair->hello(test::small_hello({"pen", "gamepad"}));
    ASSERT_TRUE(welcome);
    offered = welcome->features;
  }
  void TearDown() override {
    pair.reset();  // the session ends before the pen and sink it used go
    input::install_pen_devices(nullptr);
    input::install_sink(nullptr);
  }
  bool offers(const std::string& f) const { return std::find(offered.begin(), offered.end(), f) != offered.end(); }

  // Sends datagrams made by `make` (with sequence numbers from `seq`) until `arrived`: the link
  // may drop a datagram, never reorder the test's condition.
  bool send_until(uint16_t& seq, const std::function<varolink::Bytes(uint16_t)>& make,
                  const std::function<bool()>& arrived) {
    for (int tries = 0; tries < 100; ++tries) {
      pair->client.session->send_datagram(make(seq++));
      if (wait_until(arrived, 300ms)) return true;
    }
    return false;
  }

  std::shared_ptr<vp::SimPenDevices> pens = std::make_shared<vp::SimPenDevices>();
  std::shared_ptr<vp::SimInputSink> sink = std::make_shared<vp::SimInputSink>();
  std::shared_ptr<vp::SimPadBus> bus = std::make_shared<vp::SimPadBus>();
  std::unique_ptr<SessionPair> pair;
  std::vector<std::string> offered;
};

varoproto::PenState pen_state(bool in_range, bool contact, uint16_t pressure) {
  varoproto::PenState p;
  p.x = 32768, p.y = 0, p.pressure = pressure;
  p.inRange = in_range, p.contact = contact;
  return p;
}

// The session repeats a pen in range every 100 ms, so frames are looked for, not counted.
TEST_F(DevicesOverLink, PenMessagesAndDatagramsBecomeFramesOfTheSimulatedPen) {
  ASSERT_TRUE(offers("pen"));
  EXPECT_EQ(pens->created(), 1);
  // The position of the first frame that `match` picks, or -1.
  auto find = [&](const std::function<bool(const vp::PenInput&)>& match) {
    const auto frames = pens->frames();
    for (size_t i = 0; i < frames.size(); ++i)
      if (match(frames[i].second)) return long(i);
    return -1L;
  };
  auto at = [](uint32_t flags, int32_t x, int32_t y) {
    return [=](const vp::PenInput& f) { return f.pointer_flags == flags && f.x == x && f.y == y; };
  };

  pair->send(ControlMessage::make<Kind::Pen>(pen_state(true, false, 0)));
  ASSERT_TRUE(wait_until([&] { return find(at(0x20002, 960, 0)) >= 0; }, 20s));
  pair->send(ControlMessage::make<Kind::Pen>(pen_state(true, true, 65535)));
  ASSERT_TRUE(wait_until([&] { return find(at(0x10006, 960, 0)) >= 0; }, 20s));

  // A sample to the far corner at half pressure, as the client's pen datagrams carry it.
  uint16_t seq = 1;
  varoproto::PenRecord corner;
  corner.x = 65535, corner.y = 65535, corner.pressure = 32768, corner.tiltX = 20;
  ASSERT_TRUE(send_until(
      seq, [&](uint16_t s) { return varoproto::datagram::encode_pen({s, corner, std::nullopt}); },
      [&] { return find(at(0x20006, 1919, 1079)) >= 0; }));
  pair->send(ControlMessage::make<Kind::Pen>(pen_state(false, false, 0)));
  ASSERT_TRUE(wait_until([&] { return find(at(0x20000, 1919, 1079)) >= 0; }, 20s)) << "it left where it was";

  const auto frames = pens->frames();
  const long down = find(at(0x10006, 960, 0)), moved = find(at(0x20006, 1919, 1079)),
             left = find(at(0x20000, 1919, 1079));
  EXPECT_LT(find(at(0x20002, 960, 0)), down);
  EXPECT_LT(down, moved);
  EXPECT_LT(moved, left);
  EXPECT_EQ(size_t(left) + 1, frames.size()) << "nothing repeats a pen out of range";
  EXPECT_EQ(frames[size_t(down)].second.pressure, 1024u);
  EXPECT_EQ(frames[size_t(moved)].second.pressure, 512u);
  EXPECT_EQ(frames[size_t(moved)].second.tilt_x, 20);
  EXPECT_TRUE(std::all_of(frames.begin(), frames.end(), [](auto& f) { return f.first == 1; })) << "one device";
}

std::vector<uint8_t> words(std::initializer_list<uint32_t> ws) {
  std::vector<uint8_t> out;
  for (uint32_t w : ws)
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(w >> (8 * i)));
  return out;
}

TEST_F(DevicesOverLink, GamepadMessagesAndDatagramsBecomeRequestsOfTheSimulatedBus) {
  ASSERT_TRUE(offers("gamepad"));
  pair->send(ControlMessage::make<Kind::Gamepad>(varoproto::GamepadChange{1, true, "Test pad"}));
  ASSERT_TRUE(wait_until([&] { return bus->plugged().size() == 1; }, 20s));

  varoproto::PadState state;
  state.buttons = 0x1000 | 0x0001;  // A and Up
  state.leftTrigger = 255;
  state.thumbLX = -2;
  state.thumbRY = 300;
  uint16_t seq = 65535;  // the next, 0, is newer
  ASSERT_TRUE(send_until(
      seq, [&](uint16_t s) { return varoproto::Datagram{s, varoproto::Gamepad{1, state}}.encode(); },
      [&] { return bus->last_report(1).has_value(); }));
  EXPECT_EQ(bus->last_report(1), (vp::PadReport{0x1001, 255, 0, -2, 0, 0, 300}));

  pair->send(ControlMessage::make<Kind::Gamepad>(varoproto::GamepadChange{1, false, std::nullopt}));
  ASSERT_TRUE(wait_until([&] { return bus->plugged().empty(); }, 20s));
  const std::vector<vp::SimPadBus::Request> want = {
      {vp::padbus::kPlugIn, words({16, 1, 0, 0x028E045E}), 0},
      {vp::padbus::kWaitReady, words({8, 1}), 0},
      {vp::padbus::kReport, words({20, 1, 0x00FF1001, 0x0000FFFE, 300u << 16}), 0},
  };
  const auto got = bus->requests();
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(std::vector(got.begin(), got.begin() + 3), want) << "one report: repeats of one state submit nothing";
  EXPECT_EQ(got.back(), (vp::SimPadBus::Request{vp::padbus::kUnplug, words({8, 1}), 0}));
  // A loaded machine may leave the pad silent for a second before the unplug: its release.
  for (size_t i = 3; i + 1 < got.size(); ++i)
    EXPECT_EQ(got[i].bytes, words({20, 1, 0, 0, 0})) << "only the release of a silent pad";
}

}  // namespace
}  // namespace varopane::host