// The test pattern's drawing, colours and pacing, and its thread's hand-off to a sink.
#include <gtest/gtest.h>

#include "host/picture/pattern.h"

namespace varopane::host::pattern {
namespace {

uint8_t luma(const std::vector<uint8_t>& p, uint32_t w, uint32_t x, uint32_t y) { return p[size_t(y) * w + x]; }
uint16_t luma10(const std::vector<uint8_t>& p, uint32_t w, uint32_t x, uint32_t y) {
  size_t i = (size_t(y) * w + x) * 2;
  return uint16_t(p[i] | p[i + 1] << 8);
}

TEST(Pattern, BarColoursConvert) {
  std::vector<Rgb8> rgb = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                           {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {24, 24, 24}};
  std::vector<Ycc8> want = {{218, 128, 128}, {196, 32, 144}, {162, 160, 32}, {140, 64, 47},
                            {107, 192, 209}, {86, 96, 224},  {51, 224, 112}, {37, 128, 128}};
  EXPECT_EQ(to_ycbcr8(rgb), want);
  std::vector<RgbF> hdr = {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0}, {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0.1, 0.1, 0.1}};
  std::vector<Ycc10> want10 = {{547, 512, 512}, {518, 265, 532}, {420, 581, 265}, {391, 334, 285},
                               {219, 690, 739}, {191, 443, 759}, {93, 759, 492},  {356, 512, 512}};
  EXPECT_EQ(to_pq10(hdr), want10);
}

TEST(Pattern, SdrGeometryAt1080p) {
  auto p = draw_sdr(1920, 1080, 0);
  ASSERT_EQ(p.size(), 3'110'400u);
  // White bar with the ramp: 218 - 20 on the top row of picture 0, clamped 235 at the bottom.
  EXPECT_EQ(luma(p, 1920, 100, 0), 198);
  EXPECT_EQ(luma(p, 1920, 100, 1079), 235);
  // Picture 0: the number bar is all black (rows 48..95, columns 48..1583), no box.
  EXPECT_EQ(luma(p, 1920, 48, 48), 16);
  EXPECT_EQ(luma(p, 1920, 1583, 95), 16);
  EXPECT_NE(luma(p, 1920, 1584, 60), 16);
  // Picture 1: its last cell (bit 0) is white and the box's last 8 columns sit at the left edge.
  auto q = draw_sdr(1920, 1080, 1);
  EXPECT_EQ(luma(q, 1920, 1583, 60), 235);
  EXPECT_EQ(luma(q, 1920, 1535, 60), 16);
  EXPECT_EQ(luma(q, 1920, 0, 450), 235);
  EXPECT_EQ(luma(q, 1920, 7, 629), 235);
  EXPECT_NE(luma(q, 1920, 8, 540), 235);
  EXPECT_NE(luma(q, 1920, 0, 449), 235);
  // Chroma in the box and the number bar is neutral; elsewhere the bar's.
  const uint8_t* uv = q.data() + 1920 * 1080;
  EXPECT_EQ(uv[225 * 1920 + 0], 128);
  EXPECT_EQ(uv[225 * 1920 + 1], 128);
  EXPECT_EQ(uv[300 * 1920 + 2 * 150], 32);       // yellow Cb at x 300
  EXPECT_EQ(uv[300 * 1920 + 2 * 150 + 1], 144);  // yellow Cr
}

TEST(Pattern, HdrPatchesAt1080p) {
  auto p = draw_hdr(1920, 1080, 0);
  ASSERT_EQ(p.size(), 6'220'800u);
  EXPECT_EQ(luma10(p, 1920, 623, 675), 573 * 64);
  EXPECT_EQ(luma10(p, 1920, 892, 944), 573 * 64);
  EXPECT_EQ(luma10(p, 1920, 1027, 675), 703 * 64);
  EXPECT_EQ(luma10(p, 1920, 1296, 944), 703 * 64);
  EXPECT_NE(luma10(p, 1920, 622, 675), 573 * 64);
  EXPECT_NE(luma10(p, 1920, 1297, 675), 703 * 64);
  EXPECT_EQ(luma10(p, 1920, 100, 0), 547 * 64);  // white bar, no ramp
  EXPECT_EQ(luma10(p, 1920, 48, 48), 64 * 64);   // a clear bit is black
}

TEST(Pattern, SmallestPictureShowsTheFirstCellsOnly) {
  auto p = draw_sdr(64, 64, uint64_t(1) << 31);
  // Cell 8: bits 31 down to 25 are visible; bit 31 is set.
  EXPECT_EQ(luma(p, 64, 8, 8), 235);
  EXPECT_EQ(luma(p, 64, 16, 8), 16);
  EXPECT_EQ(draw_sdr(64, 64, 3).size(), 6144u);
}

TEST(Pattern, NoiseIsRepeatableAndStaysInRange) {
  set_noise(true);
  auto a = draw_sdr(320, 180, 7);
  auto b = draw_sdr(320, 180, 7);
  set_noise(false);
  auto clean = draw_sdr(320, 180, 7);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, clean);
  for (size_t i = 0; i < 320 * 180; ++i) {
    ASSERT_GE(a[i], 16);
    ASSERT_LE(a[i], 235);
  }
  // Chroma is never touched.
  EXPECT_TRUE(std::equal(a.begin() + 320 * 180, a.end(), clean.begin() + 320 * 180));
}

TEST(Pattern, PacingSkipsInsteadOfBursting) {
  using namespace std::chrono;
  // On time: the next picture and the wait until it.
  auto on_time = next_picture(0, 60, milliseconds(5));
  EXPECT_EQ(on_time.number, 1u);
  EXPECT_NEAR(double(on_time.wait.count()), 16'666'666.0 - 5'000'000.0, 2.0);
  // Frame rate 0 paces at one picture a second.
  auto slow = next_picture(0, 0, milliseconds(0));
  EXPECT_EQ(slow.wait, seconds(1));
  // A stall of several intervals jumps the number ahead with no wait.
  auto late = next_picture(3, 60, milliseconds(200));
  EXPECT_EQ(late.number, 12u);
  EXPECT_EQ(late.wait, nanoseconds(0));
}

}  // namespace
}  // namespace varopane::host::pattern
