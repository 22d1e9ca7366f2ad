// Which pen reports belong to the host, and the microphone's downmix.
#include <gtest/gtest.h>

#include "client/devices/pen.h"
#include "client/devices/speaker.h"
#include "testkit/testkit.h"
#include "testkit/xvfb.h"

// Xlib last: its macros clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace varopane::client {
namespace {

using pen::PenReport;

// Fields not passed here keep their defaults. Pressure in particular stays unset, which
// SampleValues relies on.
PenReport at(double x, double y, bool in_range, bool contact) {
  PenReport r;
  r.x = x;
  r.y = y;
  r.in_range = in_range;
  r.contact = contact;
  return r;
}

TEST(Pen, StrokesKeepTheirOwner) {
  // Left, top, right, bottom, with the right edge outside: hovering at (100, 100) is captured,
  // while x = 300 already gives the closing sample with captured false.
  const pen::Region picture{100, 100, 300, 300};
  struct Step {
    PenReport report;
    // What record must return, and also whether a sample is queued; where it is false, captured is
    // not looked at.
    bool to_host;
    bool captured;  // of the recorded sample
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a stroke from the picture dragged off it stays with the host until the pen lifts",
       {{at(150, 150, true, true), true, true},
        {at(350, 150, true, true), true, true},
        {at(360, 150, true, false), true, false},
        {at(370, 150, true, false), false, false}}},
      {"a stroke beside the picture never reaches the host",
       {{at(50, 150, true, true), false, false}, {at(150, 150, true, true), false, false}}},
      {"hovering in is captured, hovering out ends with one sample",
       {{at(50, 50, true, false), false, false},
        {at(100, 100, true, false), true, true},
        {at(300, 150, true, false), true, false},
        {at(310, 150, true, false), false, false}}},
      {"leaving range over the picture ends the presence",
       {{at(150, 150, true, false), true, true}, {at(150, 150, false, false), true, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pen::PenState state;
    // A region must be in place before the first record, since without one no new stroke or hover
    // is taken.
    state.install(picture);
    std::vector<pen::PenSample> expected;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(state.record(c.steps[i].report), c.steps[i].to_host) << "step " << i;
      if (c.steps[i].to_host) {
        // Installing the same region again fetches the queued samples and leaves a stroke in
        // progress alone: the first case drains after every accepted step, and the pen at x = 350
        // is still captured. The size is asserted because got[0] is read next.
        auto got = state.install(picture);
        ASSERT_EQ(got.size(), 1u) << "step " << i;
        EXPECT_EQ(got[0].captured, c.steps[i].captured) << "step " << i;
      }
    }
    // Catches a sample queued by a refused report at the end of a case; one from an earlier step
    // would spoil the next accepted step's count.
    EXPECT_TRUE(state.install(picture).empty());
  }
}

TEST(Pen, SampleValues) {
  pen::PenState state;
  state.install(pen::Region{0, 0, 100, 100});
  PenReport r = at(10.5, 20.25, true, true);
  r.tilt_x = 30;
  r.rotation = 90;
  r.eraser = true;
  // Two reports are recorded before any fetch, so their samples must queue in order, the later not
  // replacing the earlier.
  ASSERT_TRUE(state.record(r));
  r.pressure = 0.5f;
  r.barrel = true;
  ASSERT_TRUE(state.record(r));
  auto got = state.install(std::nullopt);
  ASSERT_EQ(got.size(), 2u);
  // The first report had no pressure set, and its touching pen counts as full pressure, 1.0; the
  // 0.5 set afterwards shows only in the second sample.
  EXPECT_EQ(got[0], (pen::PenSample{10.5, 20.25, 1.0f, 30, 0, 90, true, true, true, false}));
  EXPECT_EQ(got[1].pressure, 0.5f);
  EXPECT_TRUE(got[1].barrel);
  // Without a region nothing new is the host's: the stroke in progress still is.
  EXPECT_TRUE(state.record(at(500, 500, true, true)));
  // Going out of range ends the stroke with a closing sample, neither captured nor touching.
  // Nothing holds the pen after that, so the hover at (50, 50) below is refused.
  EXPECT_TRUE(state.record(at(500, 500, false, false)));
  auto last = state.install(std::nullopt);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_TRUE(last[0].captured);
  EXPECT_FALSE(last[1].captured);
  EXPECT_FALSE(last[1].contact);
  EXPECT_FALSE(state.record(at(50, 50, true, false)));
}

TEST(Pen, TabletValuatorsToReports) {
  using varoplatform::ValuatorInfo;
  // A valuator's place in this list is its axis number, and the values vector below is indexed the
  // same way.
  const ValuatorInfo valuators[] = {
      {"Abs X", 0, 44704}, {"Abs Y", 0, 27940}, {"Abs Pressure", 0, 65535},
      {"Abs Tilt X", -64, 63}, {"Abs Tilt Y", -64, 63}, {"Abs Wheel", 0, 1023},
  };
  auto axes = varoplatform::pen_axes(valuators);
  ASSERT_TRUE(axes);
  EXPECT_EQ(axes->pressure, 2);
  EXPECT_EQ(axes->tilt_y, 4);
  // A mouse has no pressure: no pen.
  const ValuatorInfo mouse[] = {{"Rel X", -1, -1}, {"Rel Y", -1, -1}, {"Rel Vert Scroll", 0, -1}};
  EXPECT_FALSE(varoplatform::pen_axes(mouse));

  std::vector<std::optional<double>> values(6);
  values[2] = 65535.0 / 2;
  // The range -64 to 63 lies within ±90, so the value is taken as degrees and stays -30.
  values[3] = -30;
  // A quarter of the wheel's range is a quarter turn, 90 degrees.
  values[5] = 1023.0 / 4;
  varoplatform::PenReport last;
  last.tilt_y = 12;  // not in this event: kept
  auto r = varoplatform::pen_report(*axes, values, last);
  ASSERT_TRUE(r.pressure);
  EXPECT_NEAR(*r.pressure, 0.5, 1e-6);
  EXPECT_FLOAT_EQ(r.tilt_x, -30);
  EXPECT_FLOAT_EQ(r.tilt_y, 12);
  EXPECT_NEAR(r.rotation, 90, 1e-4);
  // Tilt reported in steps beyond ±90 is scaled onto degrees.
  const ValuatorInfo steps[] = {{"Abs Pressure", 0, 1023}, {"Abs Tilt X", 0, 127}};
  auto stepped = varoplatform::pen_axes(steps);
  // Both axes at their maximum: 1023 of 1023 gives pressure 1.0, and tilt step 127 of 127 gives 90
  // degrees.
  std::vector<std::optional<double>> v2{1023.0, 127.0};
  auto r2 = varoplatform::pen_report(*stepped, v2, {});
  EXPECT_FLOAT_EQ(*r2.pressure, 1.0f);
  EXPECT_FLOAT_EQ(r2.tilt_x, 90);
}

TEST(Pen, AMouseGivesTheReaderNoReports) {
  std::string why;
  auto x = varo::testkit::Xvfb::start(320, 240, &why);
  ASSERT_TRUE(x) << why;
  ::setenv("DISPLAY", x->display().c_str(), 1);
  Display* d = XOpenDisplay(x->display().c_str());
  ASSERT_TRUE(d);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 320, 240, 0, 0, 0);
  XSelectInput(d, w, PointerMotionMask);
  XMapWindow(d, w);
  // The reader is handed only the window's id, so the server must have created the window before
  // it opens.
  XSync(d, False);
  auto reader = varoplatform::open_x11_pen_reader(w);
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  for (int i = 0; i < 5; ++i) XTestFakeMotionEvent(d, DefaultScreen(d), 10 + i * 20, 20 + i * 10, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  // The motion reached the window; a mouse has no pressure valuator, so none of it is a pen's.
  int motions = 0;
  ASSERT_TRUE(varo::testkit::wait_until([&] {
    // XNextEvent blocks on an empty queue, so XPending guards each read and wait_until keeps
    // control of the waiting.
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      motions += e.type == MotionNotify;
    }
    return motions >= 5;
  })) << motions;
  // Taken only after all five motions arrived, so an empty result does not just mean the pointer
  // had yet to move.
  EXPECT_TRUE((*reader)->take().empty());
  // The reader goes first, because closing the connection destroys the window it was opened on.
  reader->reset();
  XCloseDisplay(d);
}

// The first two channels are averaged, with halves cut toward zero: (-3 + 0) / 2 gives -1, not -2.
// The sum needs more than 16 bits, as 32767 + 32767 must come back as 32767.
TEST(Sound, ToMono) {
  struct Case {
    std::vector<int16_t> in;
    size_t channels;
    std::vector<int16_t> out;
  } cases[] = {
      {{1, 2, -3, 0, 32767, 32767}, 2, {1, -1, 32767}},
      {{1, 2, 3, 4, 5}, 2, {1, 3}},  // the incomplete frame is dropped
      {{-32768, -32767}, 2, {-32767}},
      {{10, 20, 99, -10, -21, 99}, 3, {15, -15}},  // the third channel is not mixed in
      {{}, 2, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sound::to_i16(c.in, c.channels), c.out);
}

}  // namespace
}  // namespace varopane::client
