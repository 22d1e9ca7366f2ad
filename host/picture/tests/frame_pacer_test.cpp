// The capture's pacing arithmetic: a credit bucket a little above the frame rate, holding two
// pictures, that aligns low frame rates to the desktop's own changes.
#include <gtest/gtest.h>

#include "host/picture/capture.h"

namespace varopane::host {
namespace {

using D = FramePacer::Duration;

TEST(FramePacer, StartsWithTwoPicturesOfCredit) {
  FramePacer p(60);
  EXPECT_DOUBLE_EQ(p.rate(), 66.0);
  EXPECT_DOUBLE_EQ(p.credit(), 2.0);
  // Two pictures may go at once; the third waits for the credit to reach one picture.
  EXPECT_EQ(p.wait(D(0), true, true, false), D(0));
  p.sent(D(0));
  EXPECT_EQ(p.wait(D(0), true, true, false), D(0));
  p.sent(D(0));
  EXPECT_NEAR(p.wait(D(0), true, true, false)->count(), 1.0 / 66, 1e-12);
  // Nothing pending and no region change: nothing is due.
  EXPECT_FALSE(p.wait(D(0), false, false, false).has_value());
  // A region change alone: the time until one picture of credit, with no alignment.
  EXPECT_NEAR(p.wait(D(0.005), false, false, true)->count(), 1.0 / 66 - 0.005, 1e-12);
}

TEST(FramePacer, FastDesktopChangesLowerTheHeadroom) {
  FramePacer p(60);
  for (int i = 0; i < 9; ++i) p.observe(D(i * 0.005));
  EXPECT_NEAR(p.rate(), 61.2, 1e-9);
  FramePacer slow(30);
  EXPECT_NEAR(slow.rate(), 30.6, 1e-9);
  for (int i = 0; i < 9; ++i) slow.observe(D(i * 0.005));
  EXPECT_NEAR(slow.rate(), 30.6, 1e-9);
  EXPECT_NEAR(FramePacer(0).rate(), 1.02, 1e-12) << "0 frames a second paces as 1";
}

TEST(FramePacer, AlignmentNeedsEightSamples) {
  FramePacer p(30);
  p.observe(D(0.0));
  p.observe(D(0.010));
  EXPECT_EQ(p.align(D(0.5)), D(0.5));
  // Eight samples of 10 ms: changes come faster than pictures; a due time well after the last
  // change moves to the earliest of change + interval, due + half an interval, change + 2 x max.
  for (int i = 2; i < 10; ++i) p.observe(D(i * 0.010));
  D last(0.090);
  D due(0.100);
  D want = std::max(due, std::min({last + D(1 / 30.6), due + D(1 / 30.6 / 2), last + D(0.020)}));
  EXPECT_NEAR(p.align(due).count(), want.count(), 1e-12);
  // Right after a change (less than a quarter of the mean later) it stays.
  EXPECT_EQ(p.align(D(0.091)), D(0.091));
}

}  // namespace
}  // namespace varopane::host