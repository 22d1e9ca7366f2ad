// The put-away corner: reading put-away.json, and which monitor a point of the desktop belongs to.
#include "client/book/corner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace varopane::client::book {
namespace {

using corner::DisplayRect;

// Every accepted text must come out equal to the one corner in expected, so member order, white
// space, an extra member and the array form cannot change the result. A refused text is judged
// only by a part of its error, which leaves the rest of the message free to change.
TEST(PutAwayFile, ReadsMembersInAnyOrderOrTheArrayFormAndRefusesTheRest) {
  const Corner expected{"DP-1", true, false};
  struct Case {
    const char* what;
    const char* text;
    // A null pointer here also picks the branch below, so a case that should fail must name some
    // error text.
    const char* error;  // part of the reader's error; null when it reads as `expected`
  };
  const Case cases[] = {
      {"in order", R"({"monitor":"DP-1","right":true,"bottom":false})", nullptr},
      {"shuffled, white space, an extra member",
       "\r\n {\"bottom\": false, \"extra\": [1, {\"a\": null}], \"right\": true,\t\"monitor\": \"DP-1\"} \n", nullptr},
      {"the array form", R"(["DP-1", true, false])", nullptr},
      {"no bottom", R"({"monitor":"DP-1","right":true})", "missing field `bottom`"},
      {"right twice", R"({"monitor":"DP-1","right":true,"right":true,"bottom":false})", "duplicate field `right`"},
      {"a null", R"({"monitor":"DP-1","right":null,"bottom":false})", "invalid type: null"},
      {"a number for a boolean", R"({"monitor":"DP-1","right":1,"bottom":false})", "invalid type"},
      {"a monitor that is no text", R"({"monitor":2,"right":true,"bottom":false})", "invalid type"},
      {"two values", R"(["DP-1", true])", "invalid length"},
      {"four values", R"(["DP-1", true, false, true])", "invalid length"},
      {"text after it", R"({"monitor":"DP-1","right":true,"bottom":false}x)", "trailing characters"},
      {"a text, not an object", R"("DP-1")", "invalid type"},
      {"empty", "", "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = corner::read_json(c.text);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, expected);
    } else {
      // The check has to stop the test here, because the next line reads the error, which is there
      // only after a refusal.
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    }
  }
}

TEST(DisplayAt, PicksTheDisplayHoldingThePointElseTheNearest) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Two side by side, the second taller; a third far right and lower.
  const std::vector<DisplayRect> three = {{0, 0, 1920, 1080}, {1920, -200, 1280, 1440}, {4000, 500, 800, 600}};
  struct Case {
    const char* what;
    double x, y;
    std::size_t index;
  };
  // Left and top edges belong to a display, right and bottom edges do not: x 1920 is 0 + 1920, the
  // first one's right edge, so it falls to index 1. At x 3600 the second ends 400 away (1920 +
  // 1280 = 3200) and the third starts 400 away, and a tie goes to the lower index.
  const Case cases[] = {
      {"inside the first", 10, 10, 0},
      {"the top-left corner belongs to its display", 1920, -200, 1},
      {"on the first's right edge: the neighbour's", 1920, 500, 1},
      {"on the first's bottom edge, below which nothing lies", 100, 1080, 0},
      {"left of the left one", -500, 300, 0},
      {"above the second", 2500, -900, 1},
      {"in the gap, nearer the third", 3900, 600, 2},
      {"in the gap, equally far from the second and the third", 3600, 600, 1},
      {"a NaN x is inside nothing and no distance across: the first", nan, 10, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(corner::display_at(c.x, c.y, three), c.index) << c.what;

  // A single display takes every point; an empty list none.
  const std::vector<DisplayRect> one = {{100, 100, 800, 600}};
  EXPECT_EQ(corner::display_at(-1e9, 1e9, one), 0u);
  EXPECT_EQ(corner::display_at(nan, nan, one), 0u);
  // No displays must give no index at all, since 0 would point past the end of the empty list.
  EXPECT_EQ(corner::display_at(0, 0, std::vector<DisplayRect>{}), std::nullopt);
}

}  // namespace
}  // namespace varopane::client::book
