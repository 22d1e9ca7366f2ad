// The session view's display switcher and zoom, with the worked numbers they are defined by.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "client/book/switcher.h"
#include "client/book/zoom.h"

namespace varopane::client::book {
namespace {

using varoproto::DisplayInfo;
using varoproto::Region;

DisplayInfo display(std::uint32_t id, double x, double y) {
  DisplayInfo d;
  d.id = id;
  d.x = x;
  d.y = y;
  return d;
}

TEST(DisplaySwitcher, OrdersByPlaceAndStepsRound) {
  const std::vector<DisplayInfo> two = {display(1, 0, 0), display(2, -1920, 0)};
  EXPECT_EQ(switcher::sort_displays(two), (std::vector<std::uint32_t>{2, 1}));
  struct Case {
    std::uint32_t current;
    std::int64_t step;
    std::uint32_t next;
  };
  for (const Case& c : {Case{1, 1, 2}, Case{2, 1, 1}, Case{2, -1, 1}, Case{1, -1, 2}, Case{7, 1, 1},
                        Case{2, 5, 1}, Case{2, -4, 2}, Case{2, INT64_MIN, 2}, Case{1, INT64_MAX, 2}})
    EXPECT_EQ(switcher::next_display(two, c.current, c.step), c.next) << c.current << " by " << c.step;
  EXPECT_EQ(switcher::next_display(std::vector<DisplayInfo>{display(1, 0, 0)}, 1, 1), std::nullopt);
  EXPECT_EQ(switcher::next_display(std::vector<DisplayInfo>{}, 1, 1), std::nullopt);

  // Ties go to the top edge, then the id; -0 comes before 0 and NaN after every number.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<DisplayInfo> odd = {display(9, 0, 0),     display(3, nan, 0), display(4, 0, -1080),
                                        display(5, -0.0, 500), display(1, 0, 0),   display(6, -nan, 0)};
  EXPECT_EQ(switcher::sort_displays(odd), (std::vector<std::uint32_t>{6, 5, 4, 1, 9, 3}));
  // An unknown id starts from the first: one step gives the second.
  EXPECT_EQ(switcher::next_display(odd, 77, 1), 5u);
}

TEST(Zoom, StepsKeepTheAnchorAndStayInBounds) {
  Zoom z;
  EXPECT_TRUE(z.zoom_by(1, 0.5, 0.5, 0.5, 0.5));
  EXPECT_DOUBLE_EQ(z.scale, 1.25);
  EXPECT_TRUE(z.zoom_by(20, 0.5, 0.5, 0.5, 0.5));
  EXPECT_EQ(z.scale, 8);
  EXPECT_FALSE(z.zoom_by(3, 0.5, 0.5, 0.5, 0.5));  // already at the top

  z = Zoom{1.2, 0.1, 0.1};
  EXPECT_TRUE(z.zoom_by(-1, 0.5, 0.5, 0.5, 0.5));
  EXPECT_EQ(z, Zoom{});  // 0.96 becomes exactly 1, the origin 0

  z = Zoom{};
  EXPECT_TRUE(z.zoom_by(std::log(2) / std::log(1.25), 0.5, 0.5, 0.5, 0.5));
  EXPECT_NEAR(z.scale, 2, 1e-12);
  EXPECT_NEAR(z.origin_x, 0.25, 1e-12);
  EXPECT_NEAR(z.origin_y, 0.25, 1e-12);

  // The wheel's anchor: the picture point under the pointer stays there.
  z = Zoom{2, 0.25, 0.25};
  EXPECT_TRUE(z.zoom_by(1, 0.4, 0.6, 0.3, 0.7));
  EXPECT_NEAR(z.origin_x + 0.3 / z.scale, 0.4, 1e-12);
  EXPECT_NEAR(z.origin_y + 0.7 / z.scale, 0.6, 1e-12);
  // Near an edge the origin is clamped; a view place beyond the view counts as its edge.
  EXPECT_TRUE(z.zoom_by(0, 1.2, 0.0, 2, -1));
  EXPECT_NEAR(z.origin_x, 1 - 1 / z.scale, 1e-12);
  EXPECT_EQ(z.origin_y, 0);

  // Nothing broken sticks: NaN anchors and powers leave a view inside the picture.
  z = Zoom{2, 0.25, 0.25};
  z.zoom_by(std::nan(""), std::nan(""), 0.5, 0.5, 0.5);
  EXPECT_EQ(z, Zoom{});
  z = Zoom{2, 0.25, 0.25};
  z.zoom_by(0, std::nan(""), std::nan(""), std::nan(""), 0.5);
  EXPECT_EQ(z, (Zoom{2, 0, 0}));

  z = Zoom{3, 0.2, 0.3};
  EXPECT_TRUE(z.reset());
  EXPECT_EQ(z, Zoom{});
  EXPECT_FALSE(z.reset());
}

TEST(Zoom, FollowPansWithThePointerAndKeepsItOffTheEdges) {
  Zoom z{2, 0, 0};
  EXPECT_TRUE(z.follow(0.1, 0.1, 0.49, 0.1));
  EXPECT_NEAR(z.origin_x, 0.195, 1e-12);
  EXPECT_EQ(z.origin_y, 0);

  // The pointer within the margin of the view's right edge pulls the view along.
  z = Zoom{2, 0, 0};
  EXPECT_TRUE(z.follow(0.49, 0.2, 0.49, 0.2));  // no motion, but 0.49 > 0 + 0.5 - 0.02
  EXPECT_NEAR(z.origin_x, 0.49 - 0.5 + 0.02, 1e-12);
  // Near the picture's edge the view stops at it.
  z = Zoom{4, 0.75, 0.5};
  EXPECT_FALSE(z.follow(0.9, 0.6, 0.95, 0.6));
  EXPECT_EQ(z.origin_x, 0.75);
  EXPECT_TRUE(z.follow(0.6, 0.6, 0.0, 0.6));
  EXPECT_EQ(z.origin_x, 0);

  Zoom whole;
  EXPECT_FALSE(whole.follow(0, 0, 1, 1));
  EXPECT_EQ(whole, Zoom{});
}

void expect_region(const std::optional<Region>& got, const Region& want) {
  ASSERT_TRUE(got);
  EXPECT_NEAR(got->x, want.x, 1e-12);
  EXPECT_NEAR(got->y, want.y, 1e-12);
  EXPECT_NEAR(got->width, want.width, 1e-12);
  EXPECT_NEAR(got->height, want.height, 1e-12);
}

TEST(Zoom, OverviewRegionAndWhetherAStreamedRegionStillSuits) {
  expect_region(Zoom{2, 0.5, 0.5}.overview(), {0.25, 0.25, 0.75, 0.75});
  expect_region(Zoom{4, 0.1, 0.6}.overview(), {0.0375, 0.5375, 0.375, 0.375});
  expect_region(Zoom{4, 0.05, 0.75}.overview(), {0, 0.625, 0.375, 0.375});  // held inside the picture
  EXPECT_EQ((Zoom{1.4, 0.1, 0.1}.overview()), std::nullopt);
  EXPECT_EQ((Zoom{1.5, 0.1, 0.1}.overview()), std::nullopt);  // the side would be the whole picture
  EXPECT_TRUE((Zoom{1.51, 0.1, 0.1}.overview()));
  EXPECT_EQ(Zoom{}.overview(), std::nullopt);

  const Zoom z{2, 0.5, 0.5};  // the view is 0.5..1 both ways; the side wanted 0.75
  struct Case {
    const char* what;
    Region region;
    bool hit;
  };
  const Case cases[] = {
      {"the overview itself, which starts before the view", {0.25, 0.25, 0.75, 0.75}, true},
      {"just the view, within the slack", {0.5004, 0.5004, 0.4996, 0.4996}, true},
      {"the whole picture, not too large at this scale", {0, 0, 1, 1}, true},
      {"starts right of the view", {0.501, 0.5, 0.499, 0.5}, false},
      {"starts below the view", {0.25, 0.51, 0.75, 0.49}, false},
      {"ends short of the view", {0.25, 0.25, 0.7, 0.74}, false},
      {"much larger than wanted", {0.0, 0.0, 1.01, 1.0}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(z.overview_hit(c.region), c.hit) << c.what;
  // Closer in, the whole picture is much larger than wanted.
  EXPECT_FALSE((Zoom{4, 0.5, 0.5}.overview_hit({0, 0, 1, 1})));
  // Every overview suits its own view, at the picture's edges too.
  for (const Zoom& v : {Zoom{2, 0, 0}, Zoom{3, 2.0 / 3, 0.1}, Zoom{8, 0.875, 0.4}, Zoom{1.6, 0.2, 0.3}})
    EXPECT_TRUE(v.overview_hit(*v.overview())) << v.scale << " at " << v.origin_x << ", " << v.origin_y;

  // Without a wanted region only the whole picture suits.
  EXPECT_TRUE(Zoom{}.overview_hit({0, 0, 0.999, 0.5}));
  EXPECT_FALSE(Zoom{}.overview_hit({0, 0, 0.998, 1}));
  EXPECT_FALSE((Zoom{1.4, 0, 0}.overview_hit({0, 0, 0.9, 0.9})));
}

}  // namespace
}  // namespace varopane::client::book
