// Which pen reports belong to the host, and the microphone's downmix and the speaker object.
#include <gtest/gtest.h>

#include "client/pen.h"
#include "client/speaker.h"

namespace varopane_client {
namespace {

using pen::PenReport;

// Feeds pen reports, sound samples and a speaker start through the client's helpers and compares
// the results with fixed values. In the pen tests, record says whether a report belongs to the
// host, and install sets the picture's region and hands back the samples gathered since the last
// call. A region must therefore be installed before the first report.
PenReport at(double x, double y, bool in_range, bool contact) {
  PenReport r;
  r.x = x;
  r.y = y;
  r.in_range = in_range;
  r.contact = contact;
  return r;
}

TEST(Pen, StrokesKeepTheirOwner) {
  // These are corners, not a size: x = 100 is inside and x = 300 already outside, as the hover
  // steps show.
  const pen::Region picture{100, 100, 300, 300};
  struct Step {
    PenReport report;
    bool to_host;
    bool captured;  // of the recorded sample
  };
  // The owner is settled where the pen touches down. A stroke begun at 150 stays with the host at
  // 350, its lift at 360 gives one last sample with captured false, and 370 gives nothing.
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
    // A fresh state for each case, so no stroke carries over into the next.
    pen::PenState state;
    state.install(picture);
    std::vector<pen::PenSample> expected;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(state.record(c.steps[i].report), c.steps[i].to_host) << "step " << i;
      if (c.steps[i].to_host) {
        // Collecting after every step shows that each accepted report yields exactly one sample.
        auto got = state.install(picture);
        ASSERT_EQ(got.size(), 1u) << "step " << i;
        EXPECT_EQ(got[0].captured, c.steps[i].captured) << "step " << i;
      }
    }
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
  // No pressure was set on this report, yet its sample has 1.0, full pressure, because the pen is
  // in contact.
  ASSERT_TRUE(state.record(r));
  r.pressure = 0.5f;
  r.barrel = true;
  ASSERT_TRUE(state.record(r));
  // Hands over both samples and takes the region away while the stroke is still down.
  auto got = state.install(std::nullopt);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (pen::PenSample{10.5, 20.25, 1.0f, 30, 0, 90, true, true, true, false}));
  EXPECT_EQ(got[1].pressure, 0.5f);
  EXPECT_TRUE(got[1].barrel);
  // Without a region nothing new is the host's: the stroke in progress still is.
  EXPECT_TRUE(state.record(at(500, 500, true, true)));
  EXPECT_TRUE(state.record(at(500, 500, false, false)));
  auto last = state.install(std::nullopt);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_TRUE(last[0].captured);
  EXPECT_FALSE(last[1].captured);
  EXPECT_FALSE(last[1].contact);
  // This point lay inside the former region; with none installed and no stroke running, it is not
  // the host's.
  EXPECT_FALSE(state.record(at(50, 50, true, false)));
}

// Halves are cut toward zero: (-32768 - 32767) / 2 gives -32767 and (-10 - 21) / 2 gives -15. Two
// samples of 32767 must not overflow when added.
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
  for (const auto& c : cases) EXPECT_EQ(sound::to_mono(c.in, c.channels), c.out);
}

TEST(Sound, TheSpeakerSaysPlaybackIsMissing) {
  auto speaker = sound::new_speaker();
  auto started = speaker->start([](std::span<int16_t>) {});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().text(), "sound playback is not available in this build");
  // Stopping after a failed start is allowed and does nothing.
  speaker->stop();
}

}  // namespace
}  // namespace varopane_client
