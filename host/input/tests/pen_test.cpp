// The pen on recording pen devices and a virtual clock: the frames of hover, touch, lift and
// leave, the eraser and the barrel button, pressure scaling, stale samples, dry-run and a
// second offer.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log.h"
#include "host/input/input.h"

namespace varopane::host {
namespace {

using namespace std::chrono_literals;
using varoplatform::PenInput;
using varoplatform::SimPenDevices;

// Feeds pen states and samples to an injector and reads back the frames it puts on recording
// devices. A state sets range, contact, eraser and barrel button; a sample only moves a pen
// already in range; a repeat sends the last state again. A pen must be offered before its states,
// for the offer makes the device. The fixture's flags() takes the frames made since its last call,
// so each step is judged alone.
varoproto::PenState pen(bool in_range, bool contact, uint16_t x = 32768, uint16_t y = 32768, uint16_t pressure = 0,
                        bool eraser = false, bool barrel = false) {
  varoproto::PenState p;
  p.x = x, p.y = y, p.pressure = pressure;
  p.inRange = in_range, p.contact = contact, p.eraser = eraser, p.barrel = barrel;
  return p;
}

struct PenTest : ::testing::Test {
  void SetUp() override {
    pens = std::make_shared<SimPenDevices>();
    input::install_pen_devices(pens);
    sink = std::make_shared<varoplatform::SimInputSink>();
    input::install_sink(sink);
  }
  void TearDown() override {
    input::install_pen_devices(nullptr);
    input::install_sink(nullptr);
  }
  // left and top are not set, so the positions expected in the tests rely on HostDisplay starting
  // them at 0.
  std::unique_ptr<InputInjector> make(InputMode mode = InputMode::inject) {
    HostDisplay d;
    d.right = 1920;
    d.bottom = 1080;
    return std::make_unique<InputInjector>(mode, 1.5, d, clock);
  }
  // (pointer flags, pen flags, pressure) of every frame given.
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> flags() {
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> out;
    for (const auto& [device, f] : pens->frames()) out.push_back({f.pointer_flags, f.pen_flags, f.pressure});
    pens->clear();
    return out;
  }
  std::shared_ptr<SimPenDevices> pens;
  std::shared_ptr<varoplatform::SimInputSink> sink;
  varo::VirtualClock clock;
  varo::log::Capture log;
};

// The frame that starts contact carries 0x10000, later ones 0x20000 and the lift 0x40000, with 0x2
// added in range and 0x4 while touching. Turning to the eraser while hovering takes two frames:
// the pen leaves, then returns with pen flag 2. Pressure is scaled from 65535 to 1024, so 32768
// gives 512 and 40000 gives 625; the leaving frame keeps the last pressure.
TEST_F(PenTest, StatesBecomeFramesByTheTable) {
  auto inj = make();
  ASSERT_TRUE(inj->set_pen_offered(true));
  using F = std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>;
  struct Step {
    const char* name;
    varoproto::PenState state;
    F want;
  } steps[] = {
      {"hover", pen(true, false), {{0x20002, 0, 0}}},
      {"touch", pen(true, true, 100, 100, 65535), {{0x10006, 0, 1024}}},
      {"press on, barrel", pen(true, true, 100, 100, 32768, false, true), {{0x20006, 1, 512}}},
      {"lift", pen(true, false, 100, 100, 0), {{0x40002, 0, 0}}},
      {"turn over while hovering", pen(true, false, 100, 100, 0, true), {{0x20000, 0, 0}, {0x20002, 2, 0}}},
      {"eraser down", pen(true, true, 100, 100, 40000, true), {{0x10006, 6, 625}}},
      {"leave", pen(false, false), {{0x20000, 0, 625}}},
  };
  for (const Step& s : steps) {
    EXPECT_TRUE(inj->pen_state(s.state));
    EXPECT_EQ(flags(), s.want) << s.name;
  }
  // The last position is where the pen left: 100/65535 of the display.
  inj->pen_state(pen(true, false, 65535, 0));
  const auto last = pens->frames().back().second;
  EXPECT_EQ(last.x, 1919);
  EXPECT_EQ(last.y, 0);
}

TEST_F(PenTest, SamplesMoveOnlyAPenInRangeAndStaleOnesAreDropped) {
  auto inj = make();
  inj->set_pen_offered(true);
  varoproto::PenRecord r;
  r.x = 65535;
  inj->pen_sample(1, r);
  EXPECT_TRUE(pens->frames().empty()) << "out of range: nothing";

  inj->pen_state(pen(true, false));
  // Throws away the hover frame, so that the next count is of samples only.
  flags();
  inj->pen_sample(12, r);
  inj->pen_sample(10, r);  // older, less than a second later
  EXPECT_EQ(flags().size(), 1u);
  clock.advance(1s);
  inj->pen_sample(10, r);  // a second later: a sender that started again
  EXPECT_EQ(flags().size(), 1u);
  inj->repeat_pen();
  EXPECT_EQ(flags(), (std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>{{0x20002, 0, 0}}));
}

TEST_F(PenTest, DryRunLogsAndMovesTheTrackedPointerOnly) {
  auto inj = make(InputMode::dry_run);
  // Dry-run accepts the offer without making a device, hence the 0 created below; move-only
  // refuses the offer.
  ASSERT_TRUE(inj->set_pen_offered(true));
  inj->pen_state(pen(true, true, 0, 65535, 100, true, true));
  inj->repeat_pen();
  EXPECT_TRUE(log.has("input (dry-run, not injected): pen down, eraser, barrel button"));
  EXPECT_EQ(inj->tracked_pointer(), (std::pair<double, double>{0, 1079}));
  EXPECT_EQ(pens->created(), 0);
  EXPECT_TRUE(pens->frames().empty());
  EXPECT_FALSE(make(InputMode::move_only)->set_pen_offered(true));
}

TEST_F(PenTest, OffersMakeAndDestroyDevices) {
  auto inj = make();
  ASSERT_TRUE(inj->set_pen_offered(true));
  inj->pen_state(pen(true, false));
  // A second offer replaces the device. The old one still had the pen in range, so it sends a
  // leaving frame before it is destroyed: two frames, hover and leave, and none yet from the new
  // device.
  ASSERT_TRUE(inj->set_pen_offered(true));
  EXPECT_EQ(pens->created(), 2);
  EXPECT_EQ(pens->destroyed(), 1);
  EXPECT_EQ(pens->last_size(), (std::pair<int32_t, int32_t>{1920, 1080})) << "a device over the whole desktop";
  const auto frames = pens->frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].first, 1) << "the old device says the pen left";
  EXPECT_EQ(frames[1].second.pointer_flags, 0x20000u);

  pens->refuse_inject("the device is gone");
  inj->pen_state(pen(true, false));
  EXPECT_TRUE(log.contains("pen: uinput did not take the pen at 960,540: the device is gone"));

  // release_all() destroys the pen's device as well, so the next offer has to make one and meets
  // the refusal.
  inj->release_all();
  EXPECT_EQ(pens->destroyed(), 2);
  pens->refuse_create("no uinput");
  EXPECT_FALSE(inj->set_pen_offered(true));
  EXPECT_TRUE(
      log.has("pen: uinput gave no pen to inject with (no uinput), so a client's pen stays a pointer"));
  // The failed offer left no device, and pen_state() tells its caller so with false.
  EXPECT_FALSE(inj->pen_state(pen(true, false)));
}

}  // namespace
}  // namespace varopane::host
