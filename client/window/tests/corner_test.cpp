// The put-away corner: where the small window goes, how a fling lands, and the App putting a
// live session away and taking it up through window operations that record what they did.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "client/window/corner_window.h"

namespace varopane::client {
namespace {

using corner_window::Sample;
using varoplatform::MonitorInfo;
using varoplatform::ScreenRect;

MonitorInfo monitor(std::string name, double x, double width, double scale) {
  MonitorInfo m;
  m.name = std::move(name);
  m.bounds = ScreenRect{x, 0, width, 1080};
  m.work = ScreenRect{x, 0, width, 1080 - 40};  // a panel along the bottom
  m.scale = scale;
  return m;
}

const std::vector<MonitorInfo> kTwo = {monitor("DP-1", 0, 1920, 1.5), monitor("DP-2", 1920, 1920, 1.0)};

TEST(CornerRect, SizeAndPlaceOnTheRememberedOrNearestMonitor) {
  const ScreenRect window_on_first{100, 100, 1280, 720};
  // Scale 1.5 and 16/9: 480 by 270, 30 pixels inside the bottom right of the work area.
  auto r = corner_window::corner_rect(kTwo, std::nullopt, window_on_first, 16.0 / 9.0);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (ScreenRect{1920 - 480 - 30, 1040 - 270 - 30, 480, 270}));
  // Unusable aspects are 16/9; a tall one keeps the long side upright.
  for (double aspect : {0.05, std::nan(""), double(INFINITY), -2.0})
    EXPECT_EQ(corner_window::corner_rect(kTwo, std::nullopt, window_on_first, aspect)->width, 480) << aspect;
  EXPECT_EQ(corner_window::corner_size(1.0, 0.5), (std::pair<double, double>{160, 320}));
  // A remembered corner on the other monitor: top left there.
  varopane::client::book::Corner top_left{"DP-2", false, false};
  EXPECT_EQ(*corner_window::corner_rect(kTwo, top_left, window_on_first, 16.0 / 9.0), (ScreenRect{1940, 20, 320, 180}));
  // A remembered monitor that is gone: the monitor nearest the window, in the remembered corner.
  varopane::client::book::Corner gone{"HDMI-9", true, false};
  const ScreenRect window_right_of_all{5000, 100, 400, 300};
  EXPECT_EQ(*corner_window::corner_rect(kTwo, gone, window_right_of_all, 16.0 / 9.0),
            (ScreenRect{3840 - 320 - 20, 20, 320, 180}));
  EXPECT_FALSE(corner_window::corner_rect({}, std::nullopt, window_on_first, 1.0));
}

TEST(CornerFling, SpeedCountsOnlyForAFreshSpanAndTheAimPicksTheSides) {
  using V = std::pair<double, double>;
  EXPECT_EQ(corner_window::fling_velocity({}, 1.0), (V{0, 0}));
  // Samples spanning 0.01 s or less, or the last one 0.05 s old: no speed.
  const std::vector<Sample> short_span = {{0, 0, 1.0}, {50, 0, 1.005}};
  EXPECT_EQ(corner_window::fling_velocity(short_span, 1.02), (V{0, 0}));
  const std::vector<Sample> stale = {{0, 0, 1.0}, {100, 50, 1.05}};
  EXPECT_EQ(corner_window::fling_velocity(stale, 1.10), (V{0, 0}));
  const auto fresh = corner_window::fling_velocity(stale, 1.06);
  EXPECT_NEAR(fresh.first, 2000, 1e-6);
  EXPECT_NEAR(fresh.second, 1000, 1e-6);

  // At rest in the left half of the first monitor's upper part: top left of that monitor.
  const ScreenRect resting{300, 200, 480, 270};
  auto land = corner_window::landing(kTwo, resting, {0, 0}, 16.0 / 9.0);
  ASSERT_TRUE(land);
  EXPECT_EQ(land->monitor, 0u);
  EXPECT_EQ(land->rect, (ScreenRect{30, 30, 480, 270}));
  // Thrown right fast enough, its centre still in the left half: the right edge, even on the
  // same monitor.
  land = corner_window::landing(kTwo, resting, {2000, 0}, 16.0 / 9.0);
  EXPECT_EQ(land->monitor, 0u);
  EXPECT_EQ(land->rect.x, 1920 - 480 - 30);
  // Thrown across: the other monitor's top left at its own scale.
  land = corner_window::landing(kTwo, ScreenRect{1400, 100, 480, 270}, {3000, -500}, 16.0 / 9.0);
  EXPECT_EQ(land->monitor, 1u);
  EXPECT_EQ(land->rect, (ScreenRect{1940, 20, 320, 180}));
  // The corner it was let go in.
  EXPECT_EQ(corner_window::corner_of(kTwo[1], land->rect), (varopane::client::book::Corner{"DP-2", false, false}));
}

TEST(CornerFling, GlideEasesOutAndMonitorsCompareExactly) {
  const ScreenRect from{0, 0, 100, 100}, to{100, 200, 200, 100};
  EXPECT_EQ(corner_window::glide(from, to, 0), from);
  EXPECT_EQ(corner_window::glide(from, to, 1), to);
  EXPECT_EQ(corner_window::glide(from, to, 0.5), (ScreenRect{88, 175, 188, 100}));  // 1 - 0.5^3 = 0.875
  auto a = kTwo, b = kTwo;
  EXPECT_TRUE(corner_window::same_monitors(a, b));
  b[1].work.height -= 1;
  EXPECT_FALSE(corner_window::same_monitors(a, b));
  a[0].scale = b[0].scale = std::nan("");
  b[1] = a[1];
  EXPECT_FALSE(corner_window::same_monitors(a, b));
  EXPECT_FALSE(corner_window::same_monitors(kTwo, std::vector<MonitorInfo>{kTwo[0]}));
}

}  // namespace
}  // namespace varopane::client
