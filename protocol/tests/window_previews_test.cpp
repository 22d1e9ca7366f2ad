// A window preview's edge bounds, its picture size and the JPEG quality ladder.
#include "protocol/window_previews.h"

#include <gtest/gtest.h>

#include <vector>

namespace varoproto {
namespace {

namespace wp = window_previews;

// The edge asked for is clamped to 64 through 320, and no edge at all gives the upper bound rather
// than the lower one.
TEST(WindowPreviews, EdgeAndPictureSize) {
  EXPECT_EQ(wp::max_edge(10), 64);
  EXPECT_EQ(wp::max_edge(5000), 320);
  EXPECT_EQ(wp::max_edge(std::nullopt), 320);
  EXPECT_EQ(wp::max_edge(200), 200);

  struct Case {
    const char* what;
    PixelSize rect, frame;
    std::int64_t edge;
    std::optional<PixelSize> picture;
  };
  // The longer side shrinks to the edge and the other keeps the ratio: 1600x900 at 320 is divided
  // by five, giving 320x180. A 3000x2 frame would come out about 0.2 pixels high, so that side is
  // held at 1. The 16384 bound is tested on the rectangle even when the frame inside it is small.
  const Case cases[] = {
      {"wide window", {1600, 900}, {1600, 900}, 320, PixelSize{320, 180}},
      {"tall window", {500, 1000}, {500, 1000}, 64, PixelSize{32, 64}},
      {"smaller than the edge: its own size", {200, 100}, {200, 100}, 320, PixelSize{200, 100}},
      {"the frame inside the rectangle decides", {1700, 1000}, {1600, 900}, 320, PixelSize{320, 180}},
      {"a sliver keeps one pixel", {3000, 2}, {3000, 2}, 320, PixelSize{320, 1}},
      {"rectangle over 16384 pixels wide", {16385, 100}, {1000, 100}, 320, std::nullopt},
      {"rectangle of exactly 16384", {16384, 16384}, {16384, 16384}, 320, PixelSize{320, 320}},
      {"empty frame", {800, 600}, {0, 600}, 320, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(wp::picture_size(c.rect, c.frame, c.edge), c.picture) << c.what;
}

TEST(WindowPreviews, JpegQualityLadder) {
  struct Case {
    const char* what;
    std::vector<std::size_t> sizes;  // what the encoder gives at 60, 45, 30 and 15
    std::vector<int> tried;
    std::optional<std::size_t> sent;
  };
  // The last quality has a looser limit than those before it: 45000 bytes are refused at 45, yet
  // 65536 are accepted at 15, and one byte more leaves no picture.
  const Case cases[] = {
      {"fits at once", {40000, 1, 1, 1}, {60}, 40000},
      {"fits at 30", {50000, 45000, 39000, 1}, {60, 45, 30}, 39000},
      {"only 15 is at most 65536", {90000, 80000, 70000, 65536}, {60, 45, 30, 15}, 65536},
      {"nothing small enough", {90000, 80000, 70000, 65537}, {60, 45, 30, 15}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<int> tried;
    auto picture = wp::encode_within_limits([&](int quality) -> std::optional<Bytes> {
      // Recording the quality first makes the number of tries the index of the answer: the first
      // call leaves one entry and reads sizes[0]. A fifth call would read past the four sizes.
      tried.push_back(quality);
      return Bytes(c.sizes[tried.size() - 1], 0xFF);
    });
    EXPECT_EQ(tried, c.tried) << c.what;
    EXPECT_EQ(picture ? std::optional<std::size_t>(picture->size()) : std::nullopt, c.sent) << c.what;
  }
  // An encoder that fails stops the ladder: no picture.
  int calls = 0;
  EXPECT_FALSE(wp::encode_within_limits([&](int) -> std::optional<Bytes> {
    ++calls;
    return std::nullopt;
  }));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace varoproto
